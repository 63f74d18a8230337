#pragma once

// FakeProc: /proc/stat and /proc/uptime stand-ins in a temporary directory, and a Host that reads
// them with a clock-tick rate of 100 (the Linux value). The directory goes with the object.
//
//   ovra::test::FakeProc proc;
//   proc.setStat("cpu  1000 0 200 10000 0 0 0 0 0 0\ncpu0 ...\nintr 1 2 3 ...\n");
//   proc.setUptime("60.00 100.00\n");
//   ovra::Host host = proc.host();          // env empty, clock and sysconf replaced
//   host.clockTicks = [] { return ...; };   // to script the tick rate

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include "common/host.hpp"

namespace ovra::test {

class FakeProc {
 public:
  FakeProc() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ovra-proc-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
  }
  ~FakeProc() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  FakeProc(const FakeProc&) = delete;
  FakeProc& operator=(const FakeProc&) = delete;

  std::string statPath() const { return (dir_ / "stat").string(); }
  std::string uptimePath() const { return (dir_ / "uptime").string(); }

  void setStat(const std::string& text) const { write(statPath(), text); }
  void setUptime(const std::string& text) const { write(uptimePath(), text); }
  void removeUptime() const { std::filesystem::remove(uptimePath()); }

  // A host with the given environment that reads these files, 100 ticks per second.
  Host host(std::map<std::string, std::string, std::less<>> env = {}) const {
    Host h = Host::withEnv(std::move(env));
    h.ProcStatPath = statPath();
    h.ProcUptimePath = uptimePath();
    h.clockTicks = []() -> Result<std::int64_t> { return 100; };
    return h;
  }

 private:
  static void write(const std::string& path, const std::string& text) {
    // Replaced whole, so that a reader never sees half a file.
    const std::string tmp = path + ".new";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << text;
      if (!out) throw std::runtime_error("cannot write " + tmp);
    }
    std::filesystem::rename(tmp, path);
  }

  std::filesystem::path dir_;
};

// A /proc/stat text: the aggregate line, the per-core lines and the interrupt line, each counter
// line given as label and user, system, idle (the other seven columns 0).
struct CpuLine {
  std::string label;
  long user = 0;
  long system = 0;
  long idle = 0;
};
inline std::string procStat(std::initializer_list<CpuLine> lines) {
  std::string out;
  for (const auto& l : lines) {
    out += l.label + " " + std::to_string(l.user) + " 0 " + std::to_string(l.system) + " " +
           std::to_string(l.idle) + " 0 0 0 0 0 0\n";
  }
  out += "intr 1398109 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 1 2\nctxt 2469351\n";
  return out;
}

}  // namespace ovra::test
