// libFuzzer target: the load of a project directory on the bytes of its two
// files. Four little-endian bytes give the manifest's length, the manifest
// follows and the rest is the archive (the seeds are saved projects in this
// form). A refusal must carry a message; a project that loads must validate,
// save to bytes that load again, and save those to the same bytes.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "persistence/bundle/project_bundle.hpp"
#include "persistence/store/project_parts.hpp"

using namespace velkarinth::persistence;

namespace {

constexpr ProjectReadLimits kLimits{1 << 16, 1 << 16, 64, 1 << 16, 1 << 20, 8, 8};
// What loaded is saved in its own layout, which may take more bytes.
constexpr ProjectReadLimits kReloadLimits{1 << 26, 1 << 26, 64, 1 << 16, 1 << 26, 8, 8};

std::expected<bundle::ProjectBundle, PersistenceError> load(std::string_view manifest, std::string_view archive,
                                                            const ProjectReadLimits& limits) {
  auto parts = decode_project_files(manifest, archive, limits);
  if (!parts) return std::unexpected(std::move(parts.error()));
  return bundle::decode_bundle(std::move(*parts), limits);
}

std::expected<ProjectFiles, PersistenceError> save(const bundle::ProjectBundle& loaded) {
  auto encoded = bundle::encode_analyses(loaded);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  return encode_project_files(loaded.project, std::move(encoded->records), std::move(encoded->arrays));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::size_t length = 0;
  for (int i = 3; i >= 0; --i) length = length << 8 | data[i];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 4, size - 4);
  length = std::min(length, rest.size());
  const auto loaded = load(rest.substr(0, length), rest.substr(length), kLimits);
  if (!loaded) {
    if (loaded.error().message().empty()) std::abort();
    return 0;
  }
  const auto saved = save(*loaded);
  if (!saved) std::abort();  // what loads must save
  const auto again = load(saved->manifest, saved->archive, kReloadLimits);
  if (!again) std::abort();
  const auto resaved = save(*again);
  if (!resaved || !(*resaved == *saved)) std::abort();
  return 0;
}
