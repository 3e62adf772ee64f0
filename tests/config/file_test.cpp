#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace zud::config {
namespace {

class ConfigFile : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zud-config-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  static void write(const std::string& p, const std::string& content, mode_t mode = 0600) {
    std::ofstream(p, std::ios::binary) << content;
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static mode_t mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static std::vector<std::string> list(const std::string& d) {
    std::vector<std::string> names;
    DIR* dp = ::opendir(d.c_str());
    if (!dp) return names;
    while (auto* e = ::readdir(dp)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(dp);
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
};

const Config kCfg{"https://zud.example:8443", "agent-7", "s3cr3t", ""};

TEST_F(ConfigFile, SaveWritesTheIndentedFormat) {
  const auto p = path("agent.json");
  ASSERT_TRUE(kCfg.Save(p).has_value());
  EXPECT_EQ(read(p),
            "{\n"
            "  \"url\": \"https://zud.example:8443\",\n"
            "  \"agent_id\": \"agent-7\",\n"
            "  \"secret\": \"s3cr3t\"\n"
            "}\n");

  Config withPin{"http://h", "a", "x&y<z>", "ab12"};
  ASSERT_TRUE(withPin.Save(p).has_value());
  EXPECT_EQ(read(p),
            "{\n"
            "  \"url\": \"http://h\",\n"
            "  \"agent_id\": \"a\",\n"
            "  \"secret\": \"x\\u0026y\\u003cz\\u003e\",\n"
            "  \"cert_fingerprint\": \"ab12\"\n"
            "}\n");
  auto back = LoadConfig(p);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->Secret, "x&y<z>");
  EXPECT_EQ(back->CertFingerprint, "ab12");
}

TEST_F(ConfigFile, EmptyFieldsAreWrittenExceptFingerprint) {
  const auto p = path("agent.json");
  ASSERT_TRUE(Config{}.Save(p).has_value());
  EXPECT_EQ(read(p), "{\n  \"url\": \"\",\n  \"agent_id\": \"\",\n  \"secret\": \"\"\n}\n");
}

TEST_F(ConfigFile, SaveCreatesOwnerOnlyFileAndDirectories) {
  const auto p = path("etc/zud-agent/agent.json");
  ASSERT_TRUE(kCfg.Save(p).has_value());
  EXPECT_EQ(mode(p), 0600u);
  EXPECT_EQ(mode(path("etc/zud-agent")), 0700u);
  EXPECT_EQ(mode(path("etc")), 0700u);
  EXPECT_EQ(list(path("etc/zud-agent")), std::vector<std::string>{"agent.json"});
}

TEST_F(ConfigFile, ExistingDirectoryKeepsItsMode) {
  ASSERT_EQ(::mkdir(path("conf").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path("conf").c_str(), 0755), 0);
  ASSERT_TRUE(kCfg.Save(path("conf/agent.json")).has_value());
  EXPECT_EQ(mode(path("conf")), 0755u);
}

TEST_F(ConfigFile, ReplacingAnOpenFileMakesItOwnerOnly) {
  // The file holds the broker secret: a file left readable by others is tightened.
  const auto p = path("agent.json");
  write(p, std::string(500, 'x'), 0644);
  ASSERT_TRUE(kCfg.Save(p).has_value());
  EXPECT_EQ(mode(p), 0600u);
  auto back = LoadConfig(p);  // no leftover bytes of the longer old content
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->AgentID, "agent-7");
  EXPECT_EQ(list(dir_), std::vector<std::string>{"agent.json"});
}

TEST_F(ConfigFile, ModeDoesNotDependOnTheCreationMask) {
  const mode_t old = ::umask(0277);
  const auto st = kCfg.Save(path("agent.json"));
  ::umask(old);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(mode(path("agent.json")), 0600u);
}

TEST_F(ConfigFile, FailedWriteKeepsOldFileAndLeavesNoTemporary) {
  const auto p = path("agent.json");
  const std::string old = "{\"url\":\"https://alt\",\"agent_id\":\"a\",\"secret\":\"b\"}";
  write(p, old, 0600);
  // A file size limit makes the write of the new content fail part-way.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = saved;
  tiny.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  const auto st = kCfg.Save(p);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().text().starts_with("write " + dir_ + "/.agent.json.tmp-"))
      << st.error().text();
  EXPECT_TRUE(st.error().text().ends_with(": file too large")) << st.error().text();
  EXPECT_EQ(read(p), old);
  EXPECT_EQ(list(dir_), std::vector<std::string>{"agent.json"});
}

TEST_F(ConfigFile, FailedRenameLeavesNoTemporary) {
  // The target is a directory that is not empty: rename cannot replace it.
  ASSERT_EQ(::mkdir(path("agent.json").c_str(), 0700), 0);
  write(path("agent.json/keep"), "k");
  const auto st = kCfg.Save(path("agent.json"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().text().starts_with("rename " + dir_ + "/.agent.json.tmp-"))
      << st.error().text();
  EXPECT_TRUE(st.error().text().ends_with(" " + path("agent.json") + ": is a directory"))
      << st.error().text();
  EXPECT_EQ(list(dir_), std::vector<std::string>{"agent.json"});
  EXPECT_EQ(read(path("agent.json/keep")), "k");
}

TEST_F(ConfigFile, DirectoryThatIsAFile) {
  write(path("plain"), "x");
  const auto st = kCfg.Save(path("plain/sub/agent.json"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "mkdir " + path("plain") + ": not a directory");
}

TEST_F(ConfigFile, LoadMissingFile) {
  auto got = LoadConfig(path("nope.json"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "open " + path("nope.json") + ": no such file or directory");
}

TEST_F(ConfigFile, LoadDirectory) {
  auto got = LoadConfig(dir_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "read " + dir_ + ": is a directory");
}

struct LoadCase {
  std::string name;
  std::string content;
  std::string error;  // with "%p" for the path; empty: loads
  Config want;
};

class Load : public ConfigFile, public testing::WithParamInterface<LoadCase> {};

TEST_P(Load, File) {
  const auto& c = GetParam();
  const auto p = path("agent.json");
  write(p, c.content);
  auto got = LoadConfig(p);
  if (c.error.empty()) {
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->URL, c.want.URL);
    EXPECT_EQ(got->AgentID, c.want.AgentID);
    EXPECT_EQ(got->Secret, c.want.Secret);
    EXPECT_EQ(got->CertFingerprint, c.want.CertFingerprint);
  } else {
    ASSERT_FALSE(got.has_value());
    std::string want = c.error;
    want.replace(want.find("%p"), 2, p);
    EXPECT_EQ(got.error().text(), want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Config, Load,
    testing::Values(
        LoadCase{"plain",
                 R"({"url":"https://h","agent_id":"a","secret":"s","cert_fingerprint":"f"})",
                 "",
                 {"https://h", "a", "s", "f"}},
        LoadCase{"null", "null", "%p unvollständig (url/agent_id/secret)"},
        LoadCase{"empty_file", "", "%p lesen: json endet unerwartet"},
        LoadCase{"capital_keys",
                 R"({"URL":"https://h","AGENT_ID":"a","Secret":"s"})",
                 "",
                 {"https://h", "a", "s", ""}},
        LoadCase{"agent_id_without_underscore", R"({"url":"https://h","agentid":"a","secret":"s"})",
                 "%p unvollständig (url/agent_id/secret)"},
        LoadCase{"unknown_key",
                 R"({"url":"https://h","agent_id":"a","secret":"s","x":1})",
                 "",
                 {"https://h", "a", "s", ""}},
        LoadCase{"blank_secret_counts",
                 R"({"url":"https://h","agent_id":"a","secret":"   "})",
                 "",
                 {"https://h", "a", "   ", ""}},
        LoadCase{"url_not_checked",
                 R"({"url":"  ftp://x ","agent_id":"a","secret":"s"})",
                 "",
                 {"  ftp://x ", "a", "s", ""}},
        LoadCase{"null_member",
                 R"({"url":"https://h","agent_id":"a","secret":"s","secret":null})",
                 "",
                 {"https://h", "a", "s", ""}},
        LoadCase{"missing_secret", R"({"url":"https://h","agent_id":"a"})",
                 "%p unvollständig (url/agent_id/secret)"},
        LoadCase{"url_number", R"({"url":1,"agent_id":"a","secret":"s"})",
                 "%p lesen: feld \"url\": text erwartet, zahl gefunden"},
        LoadCase{"trailing_garbage",
                 "{\"url\":\"https://h\",\"agent_id\":\"a\",\"secret\":\"s\"}\n}",
                 "%p lesen: ungültiges zeichen \"}\" nach dem json-wert an position 48"},
        LoadCase{
            "white_space_everywhere",
            "\n\n  {  \"url\"\t:\t\"https://h\" ,\r\n \"agent_id\":\"a\",\"secret\":\"s\"  }\n\n",
            "",
            {"https://h", "a", "s", ""}}),
    [](const auto& info) { return info.param.name; });

TEST_F(ConfigFile, UnknownKeyDisappearsAtNextSave) {
  const auto p = path("agent.json");
  write(p, R"({"url":"https://h","agent_id":"a","secret":"s","extra":"x"})");
  auto cfg = LoadConfig(p);
  ASSERT_TRUE(cfg.has_value());
  ASSERT_TRUE(cfg->Save(p).has_value());
  EXPECT_EQ(read(p),
            "{\n  \"url\": \"https://h\",\n  \"agent_id\": \"a\",\n  \"secret\": \"s\"\n}\n");
}

TEST_F(ConfigFile, ReadErrorIsKeptAsCause) {
  const auto p = path("agent.json");
  write(p, "[]");
  auto got = LoadConfig(p);
  ASSERT_FALSE(got.has_value());
  ASSERT_NE(got.error().cause(), nullptr);
  EXPECT_EQ(got.error().cause()->text(), "objekt erwartet, array gefunden");
}

}  // namespace
}  // namespace zud::config
