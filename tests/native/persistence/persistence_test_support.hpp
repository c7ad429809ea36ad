// Shared pieces of the persistence tests: scratch folders, the NumPy
// cross-checks run through numpy_archives.py, and a ZIP builder that writes
// archives member by member with every field under the test's control
// (declared size, CRC-32, Unix mode, method), so that damaged and foreign
// archives can be made exactly.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace velkarinth::persistence::test {

// A new directory named `prefix` and six random characters in `parent`,
// removed with its contents at the end of the scope.
class ScratchDirectory {
 public:
  explicit ScratchDirectory(const std::filesystem::path& parent = std::filesystem::temp_directory_path(),
                            const std::string& prefix = "velkarinth-persistence") {
    std::string pattern = (parent / (prefix + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Runs numpy_archives.py with a subcommand; the test fails with the script's
// output unless it exits with 0, and is skipped when NumPy is not there.
inline void expect_python_check(const std::string& command, std::initializer_list<std::filesystem::path> arguments) {
  const std::string python = VELKARINTH_PYTHON_EXECUTABLE;
  if (python.empty() || std::system((python + " -c 'import numpy' >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "Python with NumPy is not available";
  }
  std::string line = python + " " + VELKARINTH_PERSISTENCE_SCRIPT + " " + command;
  for (const auto& argument : arguments) line += " '" + argument.string() + "'";
  line += " 2>&1";
  FILE* pipe = popen(line.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << output;
}

// One member of a hand-built archive; the setters change one field each.
struct ZipMember {
  ZipMember(std::string member_name, std::string member_data, bool deflated = true)
      : name(std::move(member_name)), data(std::move(member_data)), deflate(deflated) {}
  ZipMember& declaring(std::uint64_t size) { return declared_size = size, *this; }
  ZipMember& with_crc(std::uint32_t value) { return crc = value, *this; }
  ZipMember& with_mode(std::optional<std::uint32_t> mode) { return unix_mode = mode, *this; }
  ZipMember& storing(std::string bytes) { return stored = std::move(bytes), *this; }

  std::string name;
  std::string data;  // uncompressed bytes
  bool deflate = true;
  std::optional<std::uint64_t> declared_size;        // the data's size unless given
  std::optional<std::uint32_t> crc;                  // the data's CRC-32 unless given
  std::optional<std::uint32_t> unix_mode = 0100644;  // none: made on MS-DOS, no mode
  std::optional<std::string> stored;                 // bytes stored in place of the (compressed) data
};

inline std::string raw_deflate(const std::string& data) {
  z_stream stream{};
  deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

inline void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Local headers, data, central directory and end record; `claimed_entries`
// replaces the member count of the end record.
inline std::string build_zip(const std::vector<ZipMember>& members,
                             std::optional<std::uint16_t> claimed_entries = std::nullopt) {
  std::string archive;
  std::string directory;
  for (const ZipMember& member : members) {
    const std::string stored = member.stored ? *member.stored : member.deflate ? raw_deflate(member.data) : member.data;
    const std::uint32_t crc = member.crc.value_or(
        crc32(0, reinterpret_cast<const Bytef*>(member.data.data()), static_cast<uInt>(member.data.size())));
    const std::uint64_t size = member.declared_size.value_or(member.data.size());
    const std::uint64_t offset = archive.size();
    const auto common = [&](std::string& out) {
      put_le(out, 20, 2);                       // version needed
      put_le(out, 0, 2);                        // flags
      put_le(out, member.deflate ? 8 : 0, 2);   // method
      put_le(out, 0, 2);                        // time
      put_le(out, 0x21, 2);                     // date
      put_le(out, crc, 4);
      put_le(out, stored.size(), 4);
      put_le(out, size, 4);
      put_le(out, member.name.size(), 2);
      put_le(out, 0, 2);  // extra
    };
    put_le(archive, 0x04034b50, 4);
    common(archive);
    archive += member.name;
    archive += stored;
    put_le(directory, 0x02014b50, 4);
    put_le(directory, member.unix_mode ? (3u << 8) | 20 : 20, 2);  // made by
    common(directory);
    put_le(directory, 0, 2);  // comment
    put_le(directory, 0, 2);  // disk
    put_le(directory, 0, 2);  // internal attributes
    put_le(directory, member.unix_mode ? std::uint64_t{*member.unix_mode} << 16 : 0, 4);
    put_le(directory, offset, 4);
    directory += member.name;
  }
  const std::uint64_t directory_offset = archive.size();
  archive += directory;
  const std::uint16_t count = claimed_entries.value_or(static_cast<std::uint16_t>(members.size()));
  put_le(archive, 0x06054b50, 4);
  put_le(archive, 0, 4);  // disks
  put_le(archive, count, 2);
  put_le(archive, count, 2);
  put_le(archive, directory.size(), 4);
  put_le(archive, directory_offset, 4);
  put_le(archive, 0, 2);
  return archive;
}

// An NPY member: magic, version, header length, header text, data.
inline std::string npy_member(const std::string& header, const std::string& data, unsigned char major = 1) {
  std::string member = "\x93NUMPY";
  member.push_back(static_cast<char>(major));
  member.push_back('\0');
  put_le(member, header.size(), major == 1 ? 2 : 4);
  return member + header + data;
}

}  // namespace velkarinth::persistence::test
