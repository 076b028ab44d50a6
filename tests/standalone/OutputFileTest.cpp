// Files written whole or not at all: what the folder holds while one is
// written, and which targets are written through or refused.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "standalone/OutputFile.hpp"
#include "support/ScratchFolder.hpp"

namespace quellix::standalone {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class OutputFiles : public ::testing::Test {
 protected:
  ~OutputFiles() override { unsetenv("QUELLIX_NAMED_TEMPORARY_FILES"); }

  std::set<std::string> names(const fs::path &folder) const {
    std::set<std::string> found;
    for (const auto &entry : fs::directory_iterator(folder))
      found.insert(entry.path().filename().string());
    return found;
  }
  std::string path(const std::string &name) const { return (dir_ / name).string(); }
  // The message of the refusal to write `target`; empty when it is written.
  static std::string refusal(const std::string &target) {
    try {
      writeWholeFile(target, "new\n");
    } catch (const OutputFileError &e) {
      return e.what();
    }
    return "";
  }

  const testing::ScratchFolder scratch_{"output"};
  const fs::path &dir_ = scratch_.path();
};

TEST_F(OutputFiles, TheTemporaryFileHasANameOnlyWhereTheSystemHasNoUnnamedOnes) {
  const std::string bytes(3 << 20, 'x');  // past the buffer, so that the file holds some
  for (const bool named : {false, true}) {
    if (named) setenv("QUELLIX_NAMED_TEMPORARY_FILES", "1", 1);
    scratch_.write("target.json", "old\n");
    fs::permissions(dir_ / "target.json", fs::perms::owner_read | fs::perms::owner_write);
    for (const bool commit : {false, true}) {
      {
        OutputFile file(path("target.json"));
        file.write(bytes);
        std::set<std::string> during = names(dir_);
        EXPECT_EQ(during.erase("target.json"), 1u);
        if (named) {
          ASSERT_EQ(during.size(), 1u) << "named: one temporary file";
          EXPECT_EQ(during.begin()->rfind(".target.json.tmp-", 0), 0u) << *during.begin();
        } else {
          EXPECT_EQ(during, std::set<std::string>{}) << "unnamed: nothing while it is written";
        }
        EXPECT_EQ(slurp(dir_ / "target.json"), "old\n");
        if (commit) file.commit();
      }
      EXPECT_EQ(names(dir_), std::set<std::string>{"target.json"}) << named << commit;
      EXPECT_EQ(slurp(dir_ / "target.json"), commit ? bytes : "old\n") << named << commit;
    }
    EXPECT_EQ(fs::status(dir_ / "target.json").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    fs::remove(dir_ / "target.json");
  }
}

TEST_F(OutputFiles, ALinkIsWrittenThroughToTheFileItNames) {
  fs::create_directories(dir_ / "data");
  scratch_.write("data/real.json", "old\n");
  fs::create_symlink("real.json", dir_ / "data" / "relative.json");  // read from data/
  fs::create_symlink(dir_ / "data" / "relative.json", dir_ / "chain.json");
  fs::create_symlink("data/missing.json", dir_ / "dangling.json");
  struct Case {
    const char *link, *file;
  } cases[] = {
      {"data/relative.json", "data/real.json"},
      {"chain.json", "data/real.json"},
      {"dangling.json", "data/missing.json"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(writableTarget(path(c.link)), (dir_ / c.file).string()) << c.link;
    writeWholeFile(path(c.link), std::string("through ") + c.link);
    EXPECT_TRUE(fs::is_symlink(dir_ / c.link)) << c.link << " stays a link";
    EXPECT_EQ(slurp(dir_ / c.file), std::string("through ") + c.link);
  }
  EXPECT_EQ(names(dir_ / "data"),
            (std::set<std::string>{"real.json", "relative.json", "missing.json"}));
  EXPECT_EQ(writableTarget("bare.json"), "bare.json");
}

TEST_F(OutputFiles, ADeviceOrFifoIsWrittenDirectly) {
  // Nothing is made beside them: /dev/null stays the device, and a FIFO's
  // reader gets the bytes as they come, the FIFO staying one.
  EXPECT_EQ(writableTarget("/dev/null"), "/dev/null");
  writeWholeFile("/dev/null", "to nowhere\n");
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  ASSERT_EQ(mkfifo(path("pipe.json").c_str(), 0600), 0);
  std::string read;
  std::thread reader([&] { read = slurp(dir_ / "pipe.json"); });
  writeWholeFile(path("pipe.json"), std::string(200000, 'x'));
  reader.join();
  EXPECT_EQ(read, std::string(200000, 'x'));
  EXPECT_TRUE(fs::is_fifo(dir_ / "pipe.json"));
  EXPECT_EQ(names(dir_), (std::set<std::string>{"pipe.json"}));
}

TEST_F(OutputFiles, ATargetThatMayNotBeWrittenIsRefusedAndKept) {
  scratch_.write("locked.json", "old\n");
  fs::permissions(dir_ / "locked.json", fs::perms::owner_read | fs::perms::group_read);
  fs::create_symlink("locked.json", dir_ / "link.json");
  // A socket is neither a file nor a stream the writer could open.
  const int socketFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = path("socket.json");
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  ASSERT_EQ(::bind(socketFd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ::close(socketFd);
  fs::create_directories(dir_ / "folder.json");
  fs::create_symlink("loop2.json", dir_ / "loop1.json");
  fs::create_symlink("loop1.json", dir_ / "loop2.json");
  struct Case {
    std::string target, refusal;
  } cases[] = {
      // By the mode, not by access(), which lets the superuser write it.
      {path("locked.json"),
       "cannot write " + path("locked.json") + ": it is read-only to this user (mode 0440)"},
      {path("link.json"), "cannot write " + path("link.json") + " (a link to " +
                              path("locked.json") + "): it is read-only to this user"},
      {path("socket.json"),
       "cannot write " + path("socket.json") + ": it is a socket, not a regular file"},
      {path("folder.json"), "cannot write " + path("folder.json") + ": it is a folder"},
      {path("loop1.json"), "Too many levels of symbolic links"},
      {path("dir/"), "not a file name"},
  };
  for (const auto &c : cases) {
    const std::string why = refusal(c.target);
    EXPECT_NE(why.find(c.refusal), std::string::npos) << c.target << ": " << why;
  }
  EXPECT_EQ(slurp(dir_ / "locked.json"), "old\n");
  EXPECT_TRUE(fs::is_socket(dir_ / "socket.json"));

  // A file of another owner, by its bits for others and its folder's
  // sticky bit.
  if (geteuid() != 0) GTEST_SKIP() << "files of other owners are made by the superuser";
  fs::create_directories(dir_ / "sticky");
  ASSERT_EQ(chown(path("sticky").c_str(), 65534, 65534), 0);  // nor the folder's owner
  ASSERT_EQ(chmod(path("sticky").c_str(), 01777), 0);
  struct Theirs {
    const char *name;
    mode_t mode;
    const char *refusal;  // empty: written
  } theirs[] = {
      {"theirs.json", 0644, "it is read-only to this user (mode 0644)"},
      {"theirs.json", 0666, ""},
      {"sticky/theirs.json", 0666, "it is another user's, in a folder where only its owner"},
  };
  for (const auto &c : theirs) {
    const std::string file = scratch_.write(c.name, "old\n");
    ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    const std::string why = refusal(file);
    EXPECT_NE(why.find(c.refusal), std::string::npos) << c.name << ": " << why;
    EXPECT_EQ(why.empty(), *c.refusal == '\0') << c.name << ": " << why;
    EXPECT_EQ(slurp(file), *c.refusal ? "old\n" : "new\n") << c.name;
    fs::remove(file);
  }
}

}  // namespace
}  // namespace quellix::standalone
