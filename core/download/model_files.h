#pragma once
// The records of files fetched from the maker's model server, and the set a
// feature hands to the downloader: where its files go and which they are.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornelic::model_download {

// The built-in models endpoint, without a trailing slash.
inline constexpr std::string_view kModelsEndpoint = "https://models.vornelic.app";
// Replaces the endpoint in every download URL (read at each request).
inline constexpr const char* kModelsUrlVariable = "VORNELIC_MODELS_URL";

struct ModelFile {
  std::string file_name;    // the installed name, also the name in events
  std::string url;          // the whole URL: the endpoint followed by the file's path
  std::string sha256;       // 64 hex digits
  std::uint64_t size_bytes = 0;
};

// The inference runtime: an archive whose one member is the runtime library.
struct RuntimePackage {
  std::string archive_name;    // the downloaded archive's name in the models folder
  std::string url;
  std::string archive_sha256;
  std::string member_path;     // the library's path inside the archive
  std::string library_name;    // the installed library's name
  std::string library_sha256;
  std::uint64_t size_bytes = 0;  // of the archive
  bool is_zip = false;           // else a gzip-compressed tar file
};

struct ModelSet {
  std::filesystem::path models_dir;
  std::vector<ModelFile> files;  // in download order
  std::optional<RuntimePackage> runtime = std::nullopt;
  // The program's own folder: a runtime library installed beside the program
  // is the one the program loads, so none is fetched into the models folder.
  // Empty: no such folder is looked at.
  std::filesystem::path program_dir = {};
};

// A pinned digest: 64 hex digits. A record whose digest is not known (the
// catalogue writes "unknown") is never downloaded: nothing could prove it.
bool digest_known(std::string_view sha256);

// The URL to request for a catalogue URL: with VORNELIC_MODELS_URL set (valid
// UTF-8), that base with its trailing "/" removed in place of the endpoint.
std::string models_url(std::string_view catalogue_url);

}  // namespace vornelic::model_download
