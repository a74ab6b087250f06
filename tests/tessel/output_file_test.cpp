// The record of temporary files that a signal handler clears: every pending
// temporary is removed, nothing that was committed or never recorded is.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tessel/output_file.hpp>

namespace {

namespace fs = std::filesystem;

std::vector<std::string> hidden_files(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".")) names.push_back(name);
  }
  return names;
}

TEST(TemporaryFiles, RemovedFromTheRecordOnlyWhilePending) {
  const fs::path dir = fs::temp_directory_path() / ("tessel_output_file_test_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "kept.csv") << "old\n";

  // More pending files than the record holds: the ones beyond it stay the
  // files' own business, the recorded ones all go.
  std::vector<std::unique_ptr<tessel::OutputFile>> pending;
  for (int k = 0; k < 70; ++k) {
    std::string name = "p";
    name += std::to_string(k);
    pending.push_back(std::make_unique<tessel::OutputFile>((dir / name).string(), "a file"));
    pending.back()->write("x");
  }
  tessel::OutputFile done((dir / "done.csv").string(), "a file");
  done.write("new\n");
  done.commit();
  tessel::OutputFile replacing((dir / "kept.csv").string(), "a file");
  replacing.write("half");
  ASSERT_EQ(hidden_files(dir).size(), 71u);

  tessel::remove_temporary_files();
  EXPECT_EQ(hidden_files(dir).size(), 71u - 64u);
  EXPECT_TRUE(fs::exists(dir / "done.csv"));
  std::string kept;
  std::getline(std::ifstream(dir / "kept.csv"), kept);
  EXPECT_EQ(kept, "old");

  // Destroying the files after the handler ran is harmless, and frees the
  // record for the next ones (the one replacing kept.csv came too late for
  // the record and is still there).
  pending.clear();
  EXPECT_EQ(hidden_files(dir).size(), 1u);
  tessel::OutputFile next((dir / "next.csv").string(), "a file");
  EXPECT_EQ(hidden_files(dir).size(), 2u);
  tessel::remove_temporary_files();
  EXPECT_EQ(hidden_files(dir).size(), 1u);
  fs::remove_all(dir);
}

}  // namespace
