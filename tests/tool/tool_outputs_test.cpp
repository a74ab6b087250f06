// What a run does to the files the user already has: an output that is an
// input or another output is refused before anything is read; a run's outputs
// appear together or not at all; the model output follows the same rules as
// every other output for pipes, links and modes; a run stopped by a signal
// leaves neither temporary files nor changed outputs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tessel/number_text.hpp>

#include "child_process.hpp"
#include "tool_process.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using tool_process::Outcome;
using tool_process::slurp;

std::string event_table(int events) {
  std::string text = "FSC-A,SSC-A,CD3,CD4,Event\n";
  for (int i = 0; i < events; ++i) {
    const int g = i % 4;
    for (int k = 0; k < 4; ++k) {
      text += tessel::format_double(((g + k) % 4) * 40.0 - 3 * g + std::round(6 * std::sin(i * 1.3 + k) * 8) / 8) + ",";
    }
    text += 'e';
    text += std::to_string(i);
    text += '\n';
  }
  return text;
}

// Every file of the folder (temporary ones a writer may have left included)
// with its size and a digest of its bytes.
std::map<std::string, std::string> folder_state(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name == "stdout.txt" || name == "stderr.txt") continue;
    if (e.is_symlink() || !e.is_regular_file()) {
      files[name] = "not a regular file";
    } else {
      const std::string bytes = slurp(e.path());
      files[name] = std::to_string(bytes.size()) + " bytes, digest " + std::to_string(std::hash<std::string>{}(bytes));
    }
  }
  return files;
}

std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".") && name.find(".tmp-") != std::string::npos) found.push_back(name);
  }
  return found;
}

class ToolOutputs : public tool_process::ScratchSuite<ToolOutputs> {
 protected:
  static void SetUpTestSuite() {
    make_folder("tessel_tool_outputs_");
    tool_process::write_file(dir_ / "in.csv", event_table(300));
    const Outcome fit = run({"-i", path("in.csv"), "-o", path("in.fcs"), "--seed", "3", "--save-model",
                             path("map.model")});
    ASSERT_EQ(fit.status, 0) << fit.out;
    fs::create_symlink(path("in.csv"), path("link.csv"));
    fs::create_hard_link(path("in.csv"), path("hard.csv"));
    tool_process::write_file(dir_ / "old.csv", "old table\n");
    tool_process::write_file(dir_ / "old.model", "old model\n");
    tool_process::write_file(dir_ / "old.png", "old picture\n");
    tool_process::write_file(dir_ / "old.html", "old page\n");
    tool_process::write_file(dir_ / "old_counts.csv", "old gate table\n");
    tool_process::write_file(
        dir_ / "gates.xml",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<gating:Gating-ML xmlns:gating=\"http://www.isac-net.org/std/Gating-ML/v2.0/gating\"\n"
        " xmlns:data-type=\"http://www.isac-net.org/std/Gating-ML/v2.0/datatypes\">\n"
        "<gating:RectangleGate gating:id=\"lowCD3\"><gating:dimension gating:max=\"60\"><data-type:fcs-dimension "
        "data-type:name=\"CD3\"/></gating:dimension></gating:RectangleGate>\n"
        "</gating:Gating-ML>\n");
    tool_process::write_file(dir_ / "spill.csv", "FSC-A,SSC-A,CD3,CD4\n1,0,0,0\n0,1,0,0\n0,0,1,0\n0,0,0,1\n");
  }
};

TEST_F(ToolOutputs, AnOutputThatIsAnInputOrAnotherOutputIsRefusedBeforeAnythingIsRead) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string first, second;  // the two paths the message must name
  };
  const std::string in = path("in.csv"), fcs = path("in.fcs"), model = path("map.model");
  const std::string dot = (dir_ / "." / "in.csv").string(), link = path("link.csv"), hard = path("hard.csv");
  const std::string fresh = path("fresh.csv"), fresh_fcs = path("fresh.fcs");
  const std::string gates = path("gates.xml"), dot_gates = (dir_ / "." / "gates.xml").string();
  const std::string spill = path("spill.csv");
  const std::vector<Case> cases = {
      {"-o is -i", {"-i", in, "-o", in}, in, in},
      {"-o is -i through ./", {"-i", in, "-o", dot}, in, dot},
      {"-o is -i through a symlink", {"-i", in, "-o", link}, in, link},
      {"-o is -i through a hard link", {"-i", in, "-o", hard}, in, hard},
      {"-o is the model", {"-i", in, "--model", model, "-o", model}, model, model},
      {"--table is the FCS input", {"-i", fcs, "-o", fresh_fcs, "--table", fcs}, fcs, fcs},
      {"--plot is -i", {"-i", in, "-o", fresh, "--plot", link}, in, link},
      {"--save-model is -i", {"-i", in, "-o", fresh, "--save-model", dot}, in, dot},
      {"--sample's output is -i", {"-i", in, "--sample", "10", "-o", link}, in, link},
      {"--save-model is -o", {"-i", in, "-o", fresh, "--save-model", fresh}, fresh, fresh},
      {"--table is -o", {"-i", in, "-o", fresh_fcs, "--table", (dir_ / "." / "fresh.fcs").string()}, fresh_fcs,
       (dir_ / "." / "fresh.fcs").string()},
      {"--plot is --table", {"-i", in, "-o", fresh_fcs, "--table", fresh, "--plot", fresh}, fresh, fresh},
      {"--html is -i", {"-i", in, "-o", fresh, "--html", link}, in, link},
      {"--html is --table", {"-i", in, "-o", fresh_fcs, "--table", fresh, "--html", fresh}, fresh, fresh},
      {"-o is the --gate file named with its gate", {"-i", in, "--gate", gates + ":lowCD3", "-o", gates}, gates, gates},
      {"--gate-table is the --gates file", {"-i", in, "-o", fresh, "--gates", gates, "--gate-table", dot_gates},
       gates, dot_gates},
      {"--gate-table is -o", {"-i", in, "-o", fresh, "--gates", gates, "--gate-table", fresh}, fresh, fresh},
      {"--plot is the --compensation file", {"-i", fcs, "-o", fresh_fcs, "--compensation", spill, "--plot", spill},
       spill, spill},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = folder_state(dir_);
    const Outcome o = run(c.args);
    EXPECT_EQ(o.status, 2) << o.out << o.err;
    EXPECT_THAT(o.err, HasSubstr("'" + c.first + "'"));
    EXPECT_THAT(o.err, HasSubstr("'" + c.second + "'"));
    EXPECT_THAT(o.err, HasSubstr("same file"));
    EXPECT_THAT(o.out, Not(HasSubstr("Start reading")));
    EXPECT_EQ(folder_state(dir_), before);
  }
}

TEST_F(ToolOutputs, DistinctFilesAreNotMistakenForOneAnother) {
  // The same name in another folder is another file.
  fs::create_directories(dir_ / "other");
  const Outcome o = run({"-i", path("in.csv"), "-o", (dir_ / "other" / "in.csv").string(), "--seed", "1"});
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  fs::remove_all(dir_ / "other");
}

// A limit on file size makes the picture (the larger output) fail once the
// table is complete: the table may not replace what was there.
TEST_F(ToolOutputs, AFailingLaterOutputLeavesEveryEarlierOneAsItWas) {
  const std::vector<std::string> args = {"-i", path("in.csv"), "--seed", "2"};
  auto with = [&](const std::string& table, const std::string& picture) {
    std::vector<std::string> a = args;
    a.insert(a.end(), {"-o", table, "--plot", picture});
    return a;
  };
  const Outcome probe = run(with(path("probe.csv"), path("probe.png")));
  ASSERT_EQ(probe.status, 0) << probe.out;
  const auto table = fs::file_size(path("probe.csv")), picture = fs::file_size(path("probe.png"));
  for (const char* f : {"probe.csv", "probe.png"}) fs::remove(path(f));
  const rlim_t limit = table + 1;
  ASSERT_GT(picture, limit) << "the picture is no longer the larger output";
  if (!child_process::can_limit(RLIMIT_FSIZE, limit)) GTEST_SKIP() << "the file size limit cannot be set here";

  const auto before = folder_state(dir_);
  const Outcome o = child_process::run_limited(with(path("old.csv"), path("old.png")), dir_,
                                               {.file_size = limit, .address_space = {}, .processes = {}});
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("cannot write the picture"));
  EXPECT_EQ(folder_state(dir_), before);
  EXPECT_THAT(temporaries(dir_), ::testing::IsEmpty());
}

// The page is the largest output after the model: with a limit above every
// other one, the page fails once the table and the picture are complete, and
// neither they nor the gate table may replace what was there.
TEST_F(ToolOutputs, AFailingPageLeavesEveryOtherOutputAsItWas) {
  auto args = [&](const std::string& table, const std::string& picture, const std::string& page,
                  const std::string& counts) {
    return std::vector<std::string>{"-i", path("in.csv"), "--seed", "2", "-o", table, "--plot", picture, "--html",
                                    page, "--gates", path("gates.xml"), "--gate-table", counts};
  };
  const Outcome probe = run(args(path("probe.csv"), path("probe.png"), path("probe.html"), path("probe_counts.csv")));
  ASSERT_EQ(probe.status, 0) << probe.out << probe.err;
  rlim_t largest_other = 0;
  for (const char* f : {"probe.csv", "probe.png", "probe_counts.csv"}) {
    largest_other = std::max<rlim_t>(largest_other, fs::file_size(path(f)));
  }
  const auto page = fs::file_size(path("probe.html"));
  for (const char* f : {"probe.csv", "probe.png", "probe.html", "probe_counts.csv"}) fs::remove(path(f));
  const rlim_t limit = largest_other + 1;
  ASSERT_GT(page, limit) << "the page is no longer larger than the other outputs";
  if (!child_process::can_limit(RLIMIT_FSIZE, limit)) GTEST_SKIP() << "the file size limit cannot be set here";

  const auto before = folder_state(dir_);
  const Outcome o = child_process::run_limited(
      args(path("old.csv"), path("old.png"), path("old.html"), path("old_counts.csv")), dir_,
      {.file_size = limit, .address_space = {}, .processes = {}});
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("cannot write the page"));
  EXPECT_EQ(folder_state(dir_), before);
  EXPECT_THAT(temporaries(dir_), ::testing::IsEmpty());
}

TEST_F(ToolOutputs, TheModelIsWrittenLikeEveryOtherOutput) {
  const fs::path folder = dir_ / "model_outputs";
  fs::create_directories(folder);
  // A replaced model keeps its mode.
  tool_process::write_file(folder / "kept.model", "old");
  fs::permissions(folder / "kept.model", fs::perms(0640));
  // A symbolic link stays a link; the file it points to is replaced.
  tool_process::write_file(folder / "target.model", "old");
  fs::create_symlink(folder / "target.model", folder / "link.model");
  // A pipe is written, not replaced.
  const fs::path pipe = folder / "pipe.model";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Held open for reading and writing, so neither the tool's open nor this
  // reader waits for the other, whatever the tool does with the path.
  const int pipe_fd = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(pipe_fd, 0);
  std::string piped;
  std::atomic<bool> runs_done{false};
  std::thread reader([&] {
    char buffer[65536];
    for (;;) {
      pollfd p{pipe_fd, POLLIN, 0};
      const bool ready = ::poll(&p, 1, 100) > 0;
      const ssize_t got = ready ? ::read(pipe_fd, buffer, sizeof buffer) : 0;
      if (got > 0) piped.append(buffer, static_cast<std::size_t>(got));
      if (got <= 0 && runs_done.load()) return;
    }
  });

  for (const char* name : {"kept.model", "link.model", "pipe.model"}) {
    SCOPED_TRACE(name);
    const Outcome o = run({"-i", path("in.csv"), "-o", (folder / "t.csv").string(), "--seed", "5", "--save-model",
                           (folder / name).string()});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
  }
  runs_done.store(true);
  reader.join();
  ::close(pipe_fd);
  const std::string magic = "\x89TSLM";
  EXPECT_EQ((fs::status(folder / "kept.model").permissions() & fs::perms::all), fs::perms(0640));
  EXPECT_TRUE(slurp(folder / "kept.model").starts_with(magic));
  EXPECT_TRUE(fs::is_symlink(folder / "link.model"));
  EXPECT_TRUE(slurp(folder / "target.model").starts_with(magic));
  EXPECT_TRUE(fs::is_fifo(pipe));
  EXPECT_TRUE(piped.starts_with(magic));
  EXPECT_EQ(piped, slurp(folder / "kept.model"));
  fs::remove_all(folder);
}

// The sample of a large table takes long enough to write that the run can be
// stopped while its temporary file exists.
TEST_F(ToolOutputs, ASignalDuringTheWriteRemovesTheTemporaryAndKeepsTheOldOutput) {
  const fs::path folder = dir_ / "signals";
  fs::create_directories(folder);
  const fs::path big = folder / "big.csv";
  {
    std::ofstream out(big, std::ios::binary);
    out << "a,b,c,d,e,f,id\n";
    for (int i = 0; i < 400000; ++i) {
      out << i << ".25," << i % 97 << ".5,1.125," << i % 13 << ",2.75," << i % 7 << ".5,e" << i << "\n";
    }
  }
  const fs::path sample = folder / "sample.csv";
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) {
    SCOPED_TRACE(strsignal(sig));
    // On a busy machine the signal may land only after the outputs were put
    // in place (or after the run ended): then the run is tried again.
    bool stopped_in_write = false;
    for (int attempt = 0; attempt < 5 && !stopped_in_write; ++attempt) {
      tool_process::write_file(sample, "old sample\n");
      child_process::Child child({"-i", big.string(), "--sample", "400000", "--seed", "1", "-o", sample.string()},
                                 folder);
      ASSERT_TRUE(child.started());
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (child.running() && std::chrono::steady_clock::now() < until) {
        if (!temporaries(folder).empty()) {
          child.signal(sig);
          break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      const Outcome o = child.wait();
      EXPECT_THAT(temporaries(folder), ::testing::IsEmpty());
      const std::string now = slurp(sample);
      if (o.status == 128 + sig && now == "old sample\n") {
        stopped_in_write = true;
      } else {
        EXPECT_TRUE(o.status == 0 || o.status == 128 + sig) << o.status << o.out << o.err;
        EXPECT_TRUE(now.starts_with("Source,a,b,c,d,e,f\r\n")) << now.substr(0, 100);
      }
    }
    if (!stopped_in_write) GTEST_SKIP() << "no run was stopped before its outputs were in place";
  }
  fs::remove_all(folder);
}

}  // namespace
