// libFuzzer target: the array archive reader on arbitrary bytes, with the
// manifest derived from the archive's own members (type code, shape and the
// digest of the bytes after the header), so that the deep checks are reached.
// Whatever reads must agree with that manifest exactly and survive a write
// and a second read unchanged; a refusal must carry a message.
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/arrays/npz_reader.hpp"
#include "persistence/arrays/npz_writer.hpp"
#include "persistence/arrays/sha256.hpp"
#include "persistence/arrays/zip_layout.hpp"

using namespace velkarinth::persistence;

namespace {

// One set of limits governs the entry check in derive_manifest and both reads below, so a manifest
// is derived under the same array count that the reader is given.
constexpr ProjectReadLimits kLimits{1, 1, 16, 1 << 16, 1 << 20, 1, 1};

// A best guess at the descriptor of one member's bytes; the reader judges it.
ArrayDescriptor guess_descriptor(std::string_view member) {
  // This descriptor goes back as it stands when the member is too short for its header; the reader
  // then has to refuse or accept the member by itself.
  ArrayDescriptor descriptor{"float64", {}, ""};
  if (member.size() < 10) return descriptor;
  // Byte 6 is the major version of the NPY format: version 1 stores the header length in two bytes
  // at offset 8, later versions in four, so the header text starts at 10 or 12.
  const bool wide = member[6] != 1;
  const std::size_t start = wide ? 12 : 10;
  if (member.size() < start) return descriptor;
  // The length is little-endian: bytes 0x76 0x00 in version 1 give 118, which puts the array data
  // at 10 + 118 = 128. The casts to unsigned char keep bytes above 0x7f from being sign-extended.
  std::size_t length = static_cast<unsigned char>(member[8]) | static_cast<std::size_t>(static_cast<unsigned char>(member[9])) << 8;
  if (wide) length |= static_cast<std::size_t>(static_cast<unsigned char>(member[10])) << 16 |
                      static_cast<std::size_t>(static_cast<unsigned char>(member[11])) << 24;
  // The size check above keeps this subtraction from wrapping, and substr below relies on the
  // result.
  if (length > member.size() - start) return descriptor;
  const std::string_view header = member.substr(start, length);
  const std::string_view codes[] = {"<f8", "<i4", "<u8", "|b1"};
  const std::string_view names[] = {"float64", "int32", "uint64", "bool"};
  for (std::size_t i = 0; i < 4; ++i) {
    // There is no break, so the last code in the table that occurs in the header wins; with no
    // match the type stays float64.
    if (header.find(codes[i]) != std::string_view::npos) descriptor.dtype = names[i];
  }
  const std::size_t open = header.find('(');
  const std::size_t close = header.find(')', open == std::string_view::npos ? 0 : open);
  if (open != std::string_view::npos && close != std::string_view::npos) {
    // "(3, 4)" pushes 3 at the comma and 4 after the loop; "(5,)" pushes 5 once, because the comma
    // clears digits; "()" leaves the shape empty.
    std::uint64_t dimension = 0;
    bool digits = false;
    for (const char c : header.substr(open + 1, close - open - 1)) {
      if (c >= '0' && c <= '9') {
        dimension = dimension * 10 + static_cast<std::uint64_t>(c - '0');
        digits = true;
      } else if (c == ',' && digits) {
        descriptor.shape.push_back(dimension);
        dimension = 0;
        digits = false;
      }
    }
    if (digits) descriptor.shape.push_back(dimension);
  }
  const std::string_view data = member.substr(start + length);
  descriptor.sha256 = sha256_hex(data);
  return descriptor;
}

ArrayDescriptorMap derive_manifest(std::string_view bytes) {
  ArrayDescriptorMap manifest;
  const auto directory = find_zip_directory({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
  // The directory is judged before libzip opens anything; an empty manifest still goes on to the
  // reader, which must cope with the same bytes.
  if (!directory || directory->entries > kLimits.max_arrays) return manifest;
  zip_error_t error;
  zip_error_init(&error);
  // The zero tells libzip not to free the buffer, so the source only borrows the bytes and they
  // must outlive the archive.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  zip_error_fini(&error);
  if (archive == nullptr) {
    // libzip takes over the source only when the open succeeds, so after a failed open it must be
    // freed here.
    if (source) zip_source_free(source);
    return manifest;
  }
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count && i < 16; ++i) {
    zip_stat_t stat;
    // The size is bounded before the string for the member is allocated from it.
    if (zip_stat_index(archive, i, ZIP_FL_ENC_RAW, &stat) != 0 || stat.size > (1 << 20)) continue;
    const std::string_view name = stat.name;
    if (!name.ends_with(".npy") || !is_valid_array_name(name.substr(0, name.size() - 4))) continue;
    std::string member(stat.size, '\0');
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    if (file == nullptr) continue;
    const zip_int64_t read = zip_fread(file, member.data(), member.size());
    zip_fclose(file);
    if (read != static_cast<zip_int64_t>(member.size())) continue;
    // The key is copied into its own string because name points into memory of the archive, which
    // is discarded below.
    manifest.emplace(std::string(name.substr(0, name.size() - 4)), guess_descriptor(member));
  }
  // Discarding closes the archive without writing and releases the source with it.
  zip_discard(archive);
  return manifest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const ArrayDescriptorMap manifest = derive_manifest(bytes);
  const auto arrays = read_npz(bytes, manifest, kLimits);
  if (!arrays) {
    if (arrays.error().message().empty()) std::abort();
    return 0;
  }
  // Equal sizes together with the lookup of each name below show that both maps hold the same
  // names; at() throws for a name the manifest lacks, which also ends the run.
  if (arrays->size() != manifest.size()) std::abort();
  for (const auto& [name, array] : *arrays) {
    if (!(array.descriptor() == manifest.at(name))) std::abort();
  }
  const auto written = write_npz(*arrays);
  if (!written) std::abort();
  // The first manifest is used again, so the rewritten archive must still match the original
  // types, shapes and digests.
  const auto back = read_npz(*written, manifest, kLimits);
  if (!back || !(*back == *arrays)) std::abort();
  return 0;
}
