/*
 * Loads the arrays named by a manifest from a ZIP archive held in memory. Control runs from cheap
 * checks to costly ones: names and claimed entry count, then each member's record, then the
 * contents, and last the NPY parse. Members are read in archive order into a map by name, and the
 * arrays are built from it in manifest order. The total recorded size is limited before the first
 * buffer is allocated, and each read is held to its own recorded size. The first failure ends the
 * load, so a caller gets the full set of arrays or an error.
 */
#include "persistence/arrays/npz_reader.hpp"

#include <fmt/format.h>
#include <zip.h>
#include <zlib.h>

#include <cerrno>
#include <memory>
#include <new>
#include <set>
#include <vector>

#include "crystallography/quoted_text.hpp"
#include "persistence/arrays/npy_format.hpp"
#include "persistence/arrays/zip_failure.hpp"
#include "persistence/arrays/zip_layout.hpp"
#include "persistence/guard_allocation.hpp"

namespace velkarinth::persistence {
namespace {

constexpr std::uint32_t kUnixSymbolicLinkBits = 0120000;
constexpr std::size_t kReadChunk = 1 << 16;  // compressed bytes per inflate round

PersistenceError members_mismatch() {
  return PersistenceError::invalid_archive("archive members do not match the manifest");
}
PersistenceError unexpected_member() {
  return PersistenceError::invalid_archive("archive contains an unexpected or duplicate member");
}
PersistenceError size_mismatch() {
  return PersistenceError::invalid_archive("archive member size does not match its ZIP record");
}

// Discarding frees the archive without trying to write anything back, which closing it could do.
struct ArchiveClose {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct FileClose {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ArchiveHandle = std::unique_ptr<zip_t, ArchiveClose>;
using FileHandle = std::unique_ptr<zip_file_t, FileClose>;

// Owns one member's uncompressed bytes; a view is valid only as long as this object keeps them.
struct MemberBytes {
  std::unique_ptr<unsigned char[]> data;
  std::size_t size = 0;
  std::span<const unsigned char> view() const { return {data.get(), size}; }
};

// One member as the central directory records it.
struct MemberRecord {
  zip_uint64_t index = 0;
  std::string name;
  zip_stat_t stat{};
};

// The archive reads straight from `bytes`, because the 0 passed for the free flag leaves ownership
// with the caller. The buffer must therefore outlive the returned handle.
std::expected<ArchiveHandle, PersistenceError> open_archive(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  errno = 0;
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (archive == nullptr) {
    // The failure is built before zip_error_fini releases what the error holds.
    auto failure = zip_failure(&error);
    zip_error_fini(&error);
    // A successful open takes over the source; after a failed one it still belongs to this
    // function and is freed here.
    if (source) zip_source_free(source);
    return std::unexpected(std::move(failure));
  }
  zip_error_fini(&error);
  return ArchiveHandle(archive);
}

// Reads the member's stored bytes (raw, as the archive holds them) and
// inflates them here, so that the recorded size bounds the output and the
// CRC-32 is checked by zlib on exactly what was produced.
std::expected<MemberBytes, PersistenceError> read_member(zip_t* archive, const MemberRecord& member) {
  const zip_stat_t& stat = member.stat;
  if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE) {
    return std::unexpected(zip_code_failure(ZIP_ER_ENCRNOTSUPP));
  }
  const bool deflated = stat.comp_method == ZIP_CM_DEFLATE;
  // Only stored and deflated members are handled below, so other methods stop here.
  if (!deflated && stat.comp_method != ZIP_CM_STORE) return std::unexpected(zip_code_failure(ZIP_ER_COMPNOTSUPP));
  // A stored member holds its bytes as they are: two sizes that differ are
  // a member longer or shorter than its record.
  if (!deflated && (stat.valid & ZIP_STAT_COMP_SIZE) && stat.comp_size != stat.size) {
    return std::unexpected(size_mismatch());
  }
  // Successful calls need not reset errno, so it is cleared to keep an older value from being
  // taken for this call's. The same is done before the later library calls.
  errno = 0;
  // With ZIP_FL_COMPRESSED the library neither inflates the data nor checks their CRC-32; both are
  // done below.
  const FileHandle file(zip_fopen_index(archive, member.index, ZIP_FL_COMPRESSED));
  if (!file) return std::unexpected(zip_failure(archive));

  const std::string quoted_name = crystallography::quoted(member.name);
  const auto failed = [&](std::string_view what) {
    return PersistenceError::io_failure(fmt::format("archive member {} {}", quoted_name, what));
  };
  // A read or an inflate that failed: memory running out in it is no fault
  // of the member.
  const auto failed_call = [&](std::string_view what, int zlib_status) {
    auto failure = failed(what);
    return ran_out_of_memory(zlib_status) ? std::move(failure).out_of_memory() : failure;
  };
  // The buffer starts uninitialized. It is returned only when `produced` has reached its size, so
  // no unwritten byte gets out. read_archive has already limited the sum of these sizes.
  MemberBytes bytes{std::make_unique_for_overwrite<unsigned char[]>(stat.size), stat.size};
  // The CRC-32 runs over each piece while it is still in cache.
  uLong crc = crc32(0L, Z_NULL, 0);
  const auto checksum = [&](std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t at = from; at < to;) {
      // zlib takes lengths as uInt, so a range is cut into pieces of at most 1 GiB; 2.5 GiB takes
      // three rounds.
      const auto piece = static_cast<uInt>(std::min<std::uint64_t>(to - at, 1u << 30));
      crc = crc32(crc, bytes.data.get() + at, piece);
      at += piece;
    }
  };
  std::uint64_t produced = 0;
  if (!deflated) {
    // Straight into the buffer, then one byte more must not come.
    while (produced < stat.size) {
      errno = 0;
      const zip_int64_t read = zip_fread(file.get(), bytes.data.get() + produced, stat.size - produced);
      if (read < 0) return std::unexpected(failed_call("could not be read", Z_OK));
      // The data ended early; the size comparison after both branches reports it.
      if (read == 0) break;
      checksum(produced, produced + static_cast<std::uint64_t>(read));
      produced += static_cast<std::uint64_t>(read);
    }
    unsigned char spare = 0;
    errno = 0;
    const zip_int64_t extra = zip_fread(file.get(), &spare, 1);
    if (extra < 0) return std::unexpected(failed_call("could not be read", Z_OK));
    if (extra > 0) return std::unexpected(size_mismatch());
  } else {
    z_stream stream{};
    // Negative window bits select a raw deflate stream without zlib header or trailer, which is
    // the form ZIP members use.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
    // Declared after `stream`, so inflateEnd runs before the stream goes out of scope, on every
    // way out of this block.
    const std::unique_ptr<z_stream, int (*)(z_stream*)> inflater(&stream, inflateEnd);
    std::vector<unsigned char> chunk(kReadChunk);
    unsigned char spare = 0;
    bool input_done = false;
    for (;;) {
      // New input is read only when the last chunk is used up, since a refill overwrites it. A
      // read of zero bytes marks the end, and inflate may still have output to deliver after that.
      if (stream.avail_in == 0 && !input_done) {
        errno = 0;
        const zip_int64_t read = zip_fread(file.get(), chunk.data(), chunk.size());
        if (read < 0) return std::unexpected(failed_call("could not be read", Z_OK));
        input_done = read == 0;
        stream.next_in = chunk.data();
        stream.avail_in = static_cast<uInt>(read);
      }
      // Output fills the member's buffer, then one spare byte: a byte there
      // means the stream is longer than its record.
      const bool full = produced == stat.size;
      stream.next_out = full ? &spare : bytes.data.get() + produced;
      // An empty member is full from the start and goes straight to the spare byte, so its stream
      // can still run to its end.
      stream.avail_out = full ? 1 : static_cast<uInt>(std::min<std::uint64_t>(stat.size - produced, 1u << 30));
      const uInt room = stream.avail_out;
      errno = 0;
      const int status = inflate(&stream, Z_NO_FLUSH);
      // Z_BUF_ERROR means only that this call could make no progress, which is not fatal in zlib;
      // the test at the end of the loop decides whether to go on.
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
        return std::unexpected(failed_call("could not be inflated", status));
      }
      if (full && stream.avail_out == 0) return std::unexpected(size_mismatch());
      if (!full) {
        // What inflate left unused tells how much it wrote: room 100 with 30 left means 70 new
        // bytes.
        checksum(produced, produced + (room - stream.avail_out));
        produced += room - stream.avail_out;
      }
      if (status == Z_STREAM_END) break;
      // No progress: either more input is needed or, with none left, the
      // stream was cut short.
      if (status == Z_BUF_ERROR && (input_done || stream.avail_in > 0)) {
        return std::unexpected(failed("could not be inflated"));
      }
    }
  }
  // Longer data have been refused above, so this catches data that ended before the recorded size.
  if (produced != stat.size) return std::unexpected(size_mismatch());
  if ((stat.valid & ZIP_STAT_CRC) && crc != stat.crc) return std::unexpected(failed("failed its CRC-32 check"));
  return bytes;
}

// The two passes over the members are separate on purpose of order: the first judges all records,
// and only then does the second allocate and inflate.
std::expected<ArrayMap, PersistenceError> read_archive(std::string_view archive_bytes,
                                                       const ArrayDescriptorMap& manifest,
                                                       const ProjectReadLimits& limits) {
  for (const auto& entry : manifest) {
    if (!is_valid_array_name(entry.first)) {
      return std::unexpected(
          PersistenceError::invalid_array(fmt::format("invalid array name {}", crystallography::quoted(entry.first))));
    }
  }
  // The library allocates for every entry the end record claims, so the
  // claim is checked first.
  const std::span<const unsigned char> raw(reinterpret_cast<const unsigned char*>(archive_bytes.data()),
                                           archive_bytes.size());
  // When no directory is found, this check is passed over; the count is tested again once the
  // library has opened the archive.
  if (const auto directory = find_zip_directory(raw)) {
    if (directory->entries > limits.max_arrays || directory->entries != manifest.size()) {
      return std::unexpected(members_mismatch());
    }
  }
  auto archive = open_archive(archive_bytes);
  if (!archive) return std::unexpected(std::move(archive.error()));
  const zip_int64_t count = zip_get_num_entries(archive->get(), 0);
  // The negative case comes first, as the cast would turn -1 into a huge number.
  if (count < 0 || static_cast<std::uint64_t>(count) != manifest.size() ||
      static_cast<std::uint64_t>(count) > limits.max_arrays) {
    return std::unexpected(members_mismatch());
  }

  // Every member's name, kind and recorded size, before any is read.
  std::set<std::string, std::less<>> expected;
  for (const auto& entry : manifest) expected.insert(entry.first + ".npy");
  std::set<std::string, std::less<>> seen;
  std::vector<MemberRecord> members;
  std::uint64_t total = 0;
  for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
    MemberRecord member{index, {}, {}};
    zip_stat_init(&member.stat);
    errno = 0;
    // ZIP_FL_ENC_RAW returns the name's bytes without conversion, so they are compared with the
    // manifest's names as stored.
    if (zip_stat_index(archive->get(), index, ZIP_FL_ENC_RAW, &member.stat) != 0 ||
        (member.stat.valid & ZIP_STAT_NAME) == 0 || (member.stat.valid & ZIP_STAT_SIZE) == 0) {
      return std::unexpected(zip_failure(archive->get()));
    }
    member.name = member.stat.name;
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    errno = 0;
    if (zip_file_get_external_attributes(archive->get(), index, 0, &system, &attributes) != 0) {
      return std::unexpected(zip_failure(archive->get()));
    }
    // On Unix the upper 16 bits of the attributes hold the file mode, whose type bits mark a
    // symbolic link.
    const bool link = system == ZIP_OPSYS_UNIX && ((attributes >> 16) & kUnixSymbolicLinkBits) == kUnixSymbolicLinkBits;
    const bool directory = member.name.ends_with('/') || member.name.ends_with('\\');
    // The count already equals the manifest's, so names that are all expected and all distinct
    // cover the manifest exactly.
    if (!expected.contains(member.name) || seen.contains(member.name) || directory || link) {
      return std::unexpected(unexpected_member());
    }
    seen.insert(member.name);
    // Sizes come from the archive's records, so a sum that wrapped around could slip under the
    // limit tested next.
    if (__builtin_add_overflow(total, member.stat.size, &total)) {
      return std::unexpected(PersistenceError::limit_exceeded("archive uncompressed size overflow"));
    }
    if (total > limits.max_uncompressed_array_bytes) {
      return std::unexpected(PersistenceError::limit_exceeded("archive exceeds max_uncompressed_array_bytes"));
    }
    members.push_back(std::move(member));
  }

  std::map<std::string, MemberBytes, std::less<>> kept;
  for (const MemberRecord& member : members) {
    auto bytes = read_member(archive->get(), member);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    kept.emplace(member.name, std::move(*bytes));
  }
  // The members' bytes are now held in buffers of their own, so the archive can be closed before
  // the arrays are built.
  archive->reset();

  ArrayMap arrays;
  for (const auto& [name, descriptor] : manifest) {
    const std::string member_name = name + ".npy";
    const auto found = kept.find(member_name);
    if (found == kept.end()) {
      return std::unexpected(PersistenceError::invalid_archive(
          fmt::format("archive member {} is missing", crystallography::quoted(member_name))));
    }
    // Moving the bytes out frees them at the end of each round, once read_npy has copied the
    // values. Raw members and finished arrays therefore do not all stay in memory together.
    const MemberBytes bytes = std::move(found->second);
    kept.erase(found);
    auto array = read_npy(bytes.view(), descriptor, limits.max_array_elements);
    if (!array) return std::unexpected(std::move(array.error()));
    arrays.emplace(name, std::move(*array));
  }
  return arrays;
}

}  // namespace

std::expected<ArrayMap, PersistenceError> read_npz(std::string_view archive, const ArrayDescriptorMap& manifest,
                                                   const ProjectReadLimits& limits) {
  // The whole read runs inside guard_allocation, so a bad_alloc from a container, a buffer or the
  // inflateInit2 check has to pass through it.
  return guard_allocation([&] { return read_archive(archive, manifest, limits); });
}

}  // namespace velkarinth::persistence
