#include "agent/cmd/cmd.h"

#include <re2/re2.h>

#include <chrono>
#include <thread>

#include "base/must.h"
#include "base/random.h"
#include "common/pkg/util/template/template.h"
#include "platform/fs/fs.h"

namespace nuvra::cmd {
namespace {

// Patterns are fixed texts of this file: a failure is a build mistake.
void mustCompile(const re2::RE2& re) {
  if (!re.ok()) MustFail("cannot compile " + re.pattern() + ": " + re.error());
}

}  // namespace

const log::Logger logger = log::New("cmd");

const re2::RE2& labelValueRegexp() {
  static const re2::RE2 re("^(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?$");
  mustCompile(re);
  return re;
}

const re2::RE2& masterStatusKeyRegexp() {
  static const re2::RE2 re(R"(^/?data/master/status-master-(seeder|agent)-(0|[1-9]\d*)\.yaml$)");
  mustCompile(re);
  return re;
}

const exe::Context& SharedContext() {
  static const exe::Context instance = exe::NewContext();
  return instance;
}

LoopPacer& SystemPacer() {
  class SystemLoopPacer final : public LoopPacer {
   public:
    void Sleep(Duration span) override {
      std::this_thread::sleep_for(std::chrono::nanoseconds(span.ns));
    }
    int64_t JitterMillis() override { return rnd::Intn(1000); }
  };
  static SystemLoopPacer pacer;
  return pacer;
}

std::string processFirstArgument() {
  auto line = fs::Os().ReadFile("/proc/self/cmdline");
  if (!line) return {};
  return line->substr(0, line->find('\0'));
}

void StartCommandLayer() {
  static const bool started = [] {
    labelValueRegexp();
    SharedContext();
    masterStatusKeyRegexp();
    // Built here so that a clash of template function names stops the
    // process before any command renders a template.
    templatefuncs::FuncMap();
    return true;
  }();
  (void)started;
}

}  // namespace nuvra::cmd
