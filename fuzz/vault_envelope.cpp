// A secret file of the vault as found on disk: its bytes are written to one of
// the vault's files and read back through a fresh Vault, which must refuse
// what it cannot open with a Problem.
// The folder's key-encryption key is fixed so seed envelopes open.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support.h"
#include "vault/model_key.h"
#include "vault/secret_files.h"
#include "vault/vault.h"

namespace fs = std::filesystem;

namespace {
// Seeds in the corpus were sealed under this label and the all-zero key.
constexpr std::string_view kLabel = "velk-fuzz-label-1";
constexpr std::string_view kZeroKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

fs::path base_folder;

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = (fs::temp_directory_path() / "velk-fuzz-vault-XXXXXX").string();
  if (!mkdtemp(pattern.data())) std::abort();
  base_folder = pattern;
  auto dir = velk::vault::vault_dir(base_folder);
  if (!dir) std::abort();
  write_file(dir->path / velk::vault::key_file_name, kZeroKey);
  fs::permissions(dir->path / velk::vault::key_file_name, fs::perms::owner_read | fs::perms::owner_write);
  // The folder is left behind for the run's temporary directory to take.
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the secret: a model key (kept encrypted) or a plain one.
  const std::size_t pick = data[0] % (velk::vault::model_key_names.size() + 1);
  const std::string name =
      pick < velk::vault::model_key_names.size() ? std::string(velk::vault::model_key_names[pick]) : "PLAIN_SECRET";
  auto content = velk::fuzz::text(data + 1, size - 1);

  auto dir = velk::vault::vault_dir(base_folder);
  velk::fuzz::require(dir.has_value());
  write_file(dir->path / (name + std::string(velk::vault::secret_suffix)), content);

  velk::vault::Vault vault{std::string(kLabel)};
  (void)vault.recall(base_folder, name);

  if (velk::vault::is_model_key_name(name) && content.starts_with(velk::vault::envelope_prefix)) {
    content.remove_prefix(velk::vault::envelope_prefix.size());
    (void)velk::vault::open_model_key(*dir, kLabel, name, content);
  }
  return 0;
}
