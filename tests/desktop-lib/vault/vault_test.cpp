#include "vault/vault.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "problem/problem.h"
#include "vault/messages.h"
#include "vault/model_key.h"
#include "vault/secret_files.h"
#include "velk/base/build_settings.h"
#include "velk/base/crypto.h"

namespace fs = std::filesystem;
using namespace velk;
using namespace velk::vault;

namespace {

constexpr std::string_view kLabel = "test-label-17byte";

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vault-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void put(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class VaultTest : public ::testing::Test {
 public:
  // A base folder as the shell makes them: nested, not yet existing.
  fs::path base() const { return tmp_.path() / "app" / "model-keys" / "0123abcd"; }
  fs::path secrets() const { return base() / ".secrets"; }
  fs::path file(std::string_view name) const { return secrets() / (std::string(name) + ".secret"); }
  fs::path key_file() const { return secrets() / "KEY_ENCRYPTION_KEY.secret"; }

 protected:
  TempDir tmp_;
  Vault vault_{std::string(kLabel)};
};

void expect_problem(const Problem& p, std::string_view message, std::string_view detail_suffix = {}) {
  EXPECT_EQ(p.message, message);
  if (detail_suffix.empty()) return;
  ASSERT_TRUE(p.detail.has_value()) << p.message;
  EXPECT_TRUE(p.detail->ends_with(detail_suffix)) << *p.detail;
}

}  // namespace

TEST(ProblemTest, WithKeepsOnlyDetailsThatSaySomething) {
  const struct {
    std::string_view detail;
    bool kept;
  } cases[] = {{"", false}, {"  \t\n", false}, {"\u3000\u00a0", false}, {"/x: denied", true}, {" a ", true}};
  for (const auto& c : cases) {
    const Problem p = Problem::with("m", c.detail);
    EXPECT_EQ(p.message, "m");
    EXPECT_EQ(p.detail.has_value(), c.kept) << c.detail;
    if (c.kept) {
      EXPECT_EQ(*p.detail, c.detail);
    }
  }
}

TEST_F(VaultTest, ModelKeyIsSealedAndOpensInAFreshProcess) {
  ASSERT_TRUE(vault_.remember(base(), "OPENAI_API_KEY", "sk-live-ünïcode"));

  const std::string stored = slurp(file("OPENAI_API_KEY"));
  EXPECT_TRUE(stored.starts_with("velk-model-key:v1:")) << stored;
  EXPECT_EQ(stored.find("sk-live"), std::string::npos);
  const std::string key_text = slurp(key_file());
  EXPECT_EQ(key_text.size(), 44u);
  const auto key_bytes = crypto::base64_decode(key_text);
  ASSERT_TRUE(key_bytes);
  EXPECT_EQ(key_bytes->size(), 32u);
  // nonce + ciphertext of the value's bytes + tag
  const auto envelope = crypto::base64_decode(std::string_view(stored).substr(18));
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->size(), 12 + std::string_view("sk-live-ünïcode").size() + 16);

  EXPECT_EQ(mode_of(secrets()), 0700u);
  EXPECT_EQ(mode_of(base()), 0700u);  // created parents are private too
  EXPECT_EQ(mode_of(file("OPENAI_API_KEY")), 0600u);
  EXPECT_EQ(mode_of(key_file()), 0600u);
  EXPECT_EQ(names_in(secrets()),
            (std::vector<std::string>{"KEY_ENCRYPTION_KEY.secret", "OPENAI_API_KEY.secret"}));

  Vault restarted{std::string(kLabel)};
  auto recalled = restarted.recall(base(), "OPENAI_API_KEY");
  ASSERT_TRUE(recalled) << recalled.error().message;
  EXPECT_EQ(recalled->value(), "sk-live-ünïcode");

  // The label is part of the key: another build's label cannot open it.
  Vault other_label{"other-label-17byt"};
  auto foreign = other_label.recall(base(), "OPENAI_API_KEY");
  ASSERT_FALSE(foreign);
  expect_problem(foreign.error(), messages::decrypt);
}

TEST_F(VaultTest, ProcessWideVaultSealsUnderTheCompiledLabel) {
  ASSERT_TRUE(vault::remember(base(), "CHATGPT_OAUTH_TOKEN", "tok"));
  EXPECT_EQ(vault::recall(base(), "CHATGPT_OAUTH_TOKEN")->value(), "tok");
  Vault restarted{BuildSettings::compiled().key_label};
  EXPECT_EQ(restarted.recall(base(), "CHATGPT_OAUTH_TOKEN")->value(), "tok");
}

TEST_F(VaultTest, PlainNamesAreStoredAsOwnerOnlyTextAndTrimmedOnRead) {
  put(file("SOME_TOKEN"), "old");
  ::chmod(file("SOME_TOKEN").c_str(), 0644);
  ASSERT_TRUE(vault_.remember(base(), "SOME_TOKEN", "  tok en \n"));
  EXPECT_EQ(slurp(file("SOME_TOKEN")), "  tok en \n");
  EXPECT_EQ(mode_of(file("SOME_TOKEN")), 0600u);
  EXPECT_FALSE(fs::exists(key_file()));

  EXPECT_EQ(vault_.recall(base(), "SOME_TOKEN")->value(), "  tok en \n");  // from the cache
  Vault restarted{std::string(kLabel)};
  EXPECT_EQ(restarted.recall(base(), "SOME_TOKEN")->value(), "tok en");
}

TEST_F(VaultTest, RecallOfUnknownNameIsNothingAndMakesThePrivateFolder) {
  auto missing = vault_.recall(base(), "ANTHROPIC_API_KEY");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  EXPECT_EQ(mode_of(secrets()), 0700u);

  // A folder left with a loose mode is tightened; absence is never cached.
  ::chmod(secrets().c_str(), 0755);
  put(file("ANTHROPIC_API_KEY"), "sk-ant-plain");
  EXPECT_EQ(vault_.recall(base(), "ANTHROPIC_API_KEY")->value(), "sk-ant-plain");
  EXPECT_EQ(mode_of(secrets()), 0700u);
}

TEST_F(VaultTest, EverySealUsesAFreshNonce) {
  auto dir = vault_dir(base());
  ASSERT_TRUE(dir);
  auto a = seal_model_key(*dir, kLabel, "OPENAI_API_KEY", "same");
  auto b = seal_model_key(*dir, kLabel, "OPENAI_API_KEY", "same");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_NE(a->substr(18, 16), b->substr(18, 16));
}

TEST_F(VaultTest, EnvelopesThatDoNotBelongAreRefused) {
  ASSERT_TRUE(vault_.remember(base(), "OPENAI_API_KEY", "sk-one"));
  const std::string envelope = slurp(file("OPENAI_API_KEY"));
  auto raw = *crypto::base64_decode(std::string_view(envelope).substr(18));
  auto flipped = raw;
  flipped[14] ^= 0x01;

  const struct {
    std::string content;
    std::string_view message;
  } cases[] = {
      {envelope, messages::decrypt},  // copied to another name: the name is associated data
      {"velk-model-key:v1:" + crypto::base64_encode(flipped), messages::decrypt},
      {"velk-model-key:v1:" + crypto::base64_encode(crypto::Bytes(27, 7)), messages::envelope_invalid},
      {"velk-model-key:v1:not*base64", messages::envelope_invalid},
      {"velk-model-key:v1:", messages::envelope_invalid},
  };
  for (const auto& c : cases) {
    put(file("ANTHROPIC_API_KEY"), c.content);
    Vault fresh{std::string(kLabel)};
    auto got = fresh.recall(base(), "ANTHROPIC_API_KEY");
    ASSERT_FALSE(got) << c.content;
    expect_problem(got.error(), c.message);
    EXPECT_FALSE(got.error().detail);
    EXPECT_EQ(slurp(file("ANTHROPIC_API_KEY")), c.content);  // left alone, not "upgraded"
  }
}

TEST_F(VaultTest, PlainModelKeyIsUpgradedToAnEnvelopeOnFirstRecall) {
  for (const std::string_view plain : {"sk-plain", ""}) {
    TempDir tmp;
    const fs::path b = tmp.path() / "k";
    put(b / ".secrets" / "CLAUDE_CODE_OAUTH_TOKEN.secret", std::string(plain) + "\n");
    Vault v{std::string(kLabel)};
    auto got = v.recall(b, "CLAUDE_CODE_OAUTH_TOKEN");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->value(), plain);
    EXPECT_TRUE(slurp(b / ".secrets" / "CLAUDE_CODE_OAUTH_TOKEN.secret").starts_with("velk-model-key:v1:"));
    EXPECT_EQ(mode_of(b / ".secrets" / "CLAUDE_CODE_OAUTH_TOKEN.secret"), 0600u);
    EXPECT_TRUE(fs::exists(b / ".secrets" / "KEY_ENCRYPTION_KEY.secret"));
    Vault restarted{std::string(kLabel)};
    EXPECT_EQ(restarted.recall(b, "CLAUDE_CODE_OAUTH_TOKEN")->value(), plain);
  }
}

TEST_F(VaultTest, LostKeyIsNeverReplacedWhileEnvelopesNeedIt) {
  ASSERT_TRUE(vault_.remember(base(), "OPENAI_API_KEY", "sk-one"));
  fs::remove(key_file());

  Vault restarted{std::string(kLabel)};
  auto recalled = restarted.recall(base(), "OPENAI_API_KEY");
  ASSERT_FALSE(recalled);
  expect_problem(recalled.error(), messages::key_missing);

  for (const std::string_view name : model_key_names) {
    auto stored = restarted.remember(base(), name, "sk-new");
    ASSERT_FALSE(stored) << name;
    expect_problem(stored.error(), messages::key_missing);
  }
  EXPECT_FALSE(fs::exists(key_file()));
  // Plain names do not need the key and still work.
  EXPECT_TRUE(restarted.remember(base(), "OTHER", "x"));
}

TEST_F(VaultTest, KeyFilesThatAreNotThirtyTwoCanonicalBytesAreInvalid) {
  const std::string good = crypto::base64_encode(crypto::Bytes(32, 1));
  std::string noncanonical = good;
  noncanonical[42] = 'F';  // "AQ==" style tail with stray low bits
  const std::string cases[] = {crypto::base64_encode(crypto::Bytes(31, 1)),
                               crypto::base64_encode(crypto::Bytes(33, 1)), "not base64 at all!!",
                               good.substr(0, 43), noncanonical};
  for (const auto& text : cases) {
    put(key_file(), text);
    Vault fresh{std::string(kLabel)};
    auto stored = fresh.remember(base(), "OPENAI_API_KEY", "sk");
    ASSERT_FALSE(stored) << text;
    expect_problem(stored.error(), messages::key_invalid);
    EXPECT_EQ(slurp(key_file()), text);
  }
  put(key_file(), "  " + good + "\n");  // surrounding white space is not part of the key
  EXPECT_TRUE(vault_.remember(base(), "OPENAI_API_KEY", "sk"));
}

TEST_F(VaultTest, LabelThatIsNotSeventeenAsciiBytesCannotPrepareTheCipher) {
  for (const std::string label : {"short", "test-label-17byt\xc3"}) {
    TempDir tmp;
    Vault v{label};
    auto stored = v.remember(tmp.path(), "OPENAI_API_KEY", "sk");
    ASSERT_FALSE(stored);
    expect_problem(stored.error(), messages::cipher_setup);
  }
}

// Symbolic links (and other non-files) planted on the way are refused, and
// whatever they point at is neither read nor written.
TEST_F(VaultTest, SymbolicLinksAnywhereOnThePathAreRefused) {
  TempDir elsewhere;
  const fs::path decoy = elsewhere.path() / "decoy";
  const fs::path decoy_file = elsewhere.path() / "decoy.secret";
  const std::string decoy_key = crypto::base64_encode(crypto::Bytes(32, 9));

  const struct {
    const char* what;
    std::string_view name;
    std::function<void(VaultTest&)> plant;
    std::string_view write_message, read_message, detail_suffix;
  } cases[] = {
      {"ancestor", "OPENAI_API_KEY",
       [&](VaultTest& t) {
         fs::create_directories(decoy / "0123abcd");
         fs::create_directories(t.base().parent_path().parent_path());
         fs::create_directory_symlink(decoy, t.base().parent_path());
       },
       messages::access, messages::access, ": credential directory is not a plain directory"},
      {"base", "OPENAI_API_KEY",
       [&](VaultTest& t) {
         fs::create_directories(t.base().parent_path());
         fs::create_directory_symlink(decoy, t.base());
       },
       messages::access, messages::access, ": credential directory is not a plain directory"},
      {"vault folder", "OPENAI_API_KEY",
       [&](VaultTest& t) {
         fs::create_directories(t.base());
         fs::create_directory_symlink(decoy, t.secrets());
       },
       messages::access, messages::access, ": credential directory is not a plain directory"},
      {"secret file", "SOME_TOKEN",
       [&](VaultTest& t) {
         fs::create_directories(t.secrets());
         fs::create_symlink(decoy_file, t.file("SOME_TOKEN"));
       },
       messages::save, messages::read, ": credential path is not a regular file"},
      {"directory as secret file", "SOME_TOKEN", [&](VaultTest& t) { fs::create_directories(t.file("SOME_TOKEN")); },
       messages::save, messages::read, ": credential path is not a regular file"},
      {"fifo as secret file", "SOME_TOKEN",
       [&](VaultTest& t) {
         fs::create_directories(t.secrets());
         ASSERT_EQ(::mkfifo(t.file("SOME_TOKEN").c_str(), 0600), 0);
       },
       messages::save, messages::read, ": credential path is not a regular file"},
      // Before a first seal every model-key file is looked at, so a planted
      // model-key file stops the seal with a read error.
      {"model-key file", "ANTHROPIC_API_KEY",
       [&](VaultTest& t) {
         fs::create_directories(t.secrets());
         fs::create_symlink(decoy_file, t.file("CHATGPT_OAUTH_TOKEN"));
       },
       messages::read, messages::read, ""},
      {"key file", "OPENAI_API_KEY",
       [&](VaultTest& t) {
         fs::create_directories(t.secrets());
         fs::create_symlink(decoy_file, t.key_file());
       },
       messages::read, messages::read, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(tmp_.path() / "app");
    fs::remove_all(decoy);
    fs::create_directories(decoy);
    put(decoy_file, decoy_key);
    c.plant(*this);

    Vault fresh{std::string(kLabel)};
    auto stored = fresh.remember(base(), c.name, "sk-secret");
    ASSERT_FALSE(stored);
    expect_problem(stored.error(), c.write_message, c.detail_suffix);
    auto recalled = fresh.recall(base(), c.name);
    if (c.detail_suffix.empty()) {
      EXPECT_TRUE(recalled && !recalled->has_value());  // its own file is simply not there
    } else {
      ASSERT_FALSE(recalled);
      expect_problem(recalled.error(), c.read_message, c.detail_suffix);
    }
    EXPECT_EQ(slurp(decoy_file), decoy_key);
    EXPECT_FALSE(fs::exists(decoy / ".secrets"));
    EXPECT_FALSE(fs::exists(decoy / "0123abcd" / ".secrets"));
  }
}

TEST_F(VaultTest, FailedWriteKeepsThePreviousFileAndRemovesItsTemporary) {
  ASSERT_TRUE(vault_.remember(base(), "SOME_TOKEN", "v1"));
  TempDir elsewhere;
  const fs::path target = elsewhere.path() / "target";
  put(target, "untouched");
  const fs::path temp = secrets() / (".SOME_TOKEN.secret." + std::to_string(::getpid()) + ".tmp");
  fs::create_symlink(target, temp);  // someone raced us to the temporary name

  auto stored = vault_.remember(base(), "SOME_TOKEN", "v2");
  ASSERT_FALSE(stored);
  expect_problem(stored.error(), messages::save);
  ASSERT_TRUE(stored.error().detail);
  EXPECT_TRUE(stored.error().detail->starts_with(file("SOME_TOKEN").string() + ": "));
  EXPECT_EQ(slurp(file("SOME_TOKEN")), "v1");
  EXPECT_EQ(slurp(target), "untouched");
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));

  // The failed write dropped the cached value: the disk is asked again.
  fs::remove(file("SOME_TOKEN"));
  EXPECT_FALSE(vault_.recall(base(), "SOME_TOKEN")->has_value());
  EXPECT_TRUE(vault_.remember(base(), "SOME_TOKEN", "v2"));
  EXPECT_EQ(slurp(file("SOME_TOKEN")), "v2");
}

TEST_F(VaultTest, CacheAnswersRepeatsWithoutTouchingTheDisk) {
  ASSERT_TRUE(vault_.remember(base(), "OPENAI_API_KEY", "sk-cached"));
  fs::remove(file("OPENAI_API_KEY"));
  fs::remove(key_file());
  EXPECT_EQ(vault_.recall(base(), "OPENAI_API_KEY")->value(), "sk-cached");
  ASSERT_TRUE(vault_.remember(base(), "OPENAI_API_KEY", "sk-cached"));
  EXPECT_FALSE(fs::exists(file("OPENAI_API_KEY")));  // unchanged value: nothing written

  // A recalled value is cached too, and the cache is per base folder.
  put(file("SOME_TOKEN"), "first");
  EXPECT_EQ(vault_.recall(base(), "SOME_TOKEN")->value(), "first");
  put(file("SOME_TOKEN"), "second");
  EXPECT_EQ(vault_.recall(base(), "SOME_TOKEN")->value(), "first");
  EXPECT_FALSE(vault_.recall(base() / "other", "SOME_TOKEN")->has_value());
}

TEST_F(VaultTest, NonTextAndOutOfFolderNamesAreReadErrors) {
  put(file("SOME_TOKEN"), "\xff\xfe");
  auto bad = vault_.recall(base(), "SOME_TOKEN");
  ASSERT_FALSE(bad);
  expect_problem(bad.error(), messages::read, "not UTF-8 text");

  auto escaped = vault_.remember(base(), "../escape", "x");
  ASSERT_FALSE(escaped);
  expect_problem(escaped.error(), messages::save, "not a plain file name");
  EXPECT_FALSE(fs::exists(base() / "escape.secret"));
}

TEST_F(VaultTest, AbnormalEndUnderTheLockMakesTheVaultUnusable) {
  std::atomic<bool> explode{false};
  Vault v{std::string(kLabel), [&] {
            if (explode.exchange(false)) throw std::bad_alloc();
          }};
  ASSERT_TRUE(v.remember(base(), "SOME_TOKEN", "v1"));
  explode = true;
  auto first = v.recall(base(), "SOME_TOKEN");
  ASSERT_FALSE(first);
  expect_problem(first.error(), messages::cache_unusable);
  EXPECT_FALSE(first.error().detail);

  fs::remove_all(tmp_.path() / "app");
  auto later_write = v.remember(base(), "OTHER", "x");
  ASSERT_FALSE(later_write);
  expect_problem(later_write.error(), messages::cache_unusable);
  auto later_read = v.recall(base(), "SOME_TOKEN");
  ASSERT_FALSE(later_read);
  expect_problem(later_read.error(), messages::cache_unusable);
  EXPECT_FALSE(fs::exists(tmp_.path() / "app"));  // the disk was not touched
}

TEST_F(VaultTest, ConcurrentFirstSealsShareOneKey) {
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      const std::string_view name = model_key_names[static_cast<std::size_t>(i) % model_key_names.size()];
      for (int round = 0; round < 5; ++round) {
        const std::string value = "sk-" + std::to_string(i) + "-" + std::to_string(round);
        if (!vault_.remember(base(), name, value)) ++failures[static_cast<std::size_t>(i)];
        auto back = vault_.recall(base(), name);
        if (!back || !back->has_value()) ++failures[static_cast<std::size_t>(i)];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int f : failures) EXPECT_EQ(f, 0);

  // Every file on disk opens with the single key, in a fresh process.
  Vault restarted{std::string(kLabel)};
  for (const std::string_view name : model_key_names) {
    auto got = restarted.recall(base(), name);
    ASSERT_TRUE(got) << name << ": " << got.error().message;
    ASSERT_TRUE(got->has_value());
    EXPECT_TRUE(got->value().ends_with("-4")) << got->value();
  }
  for (const auto& entry : names_in(secrets())) EXPECT_TRUE(entry.ends_with(".secret")) << entry;
}
