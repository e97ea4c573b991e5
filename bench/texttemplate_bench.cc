// Renders a template file with a YAML data file a given number of times and
// prints the parse time and the time per render. Only the engine's built-in
// functions are available, so the same files can be rendered by any engine
// of this template language for a side-by-side comparison.
//
//   bench_texttemplate [template file] [YAML data file] [renders, default 10000]
//   bench_texttemplate --print [template file] [YAML data file]
//
// Without files it renders the sample in bench/texttemplate/. --print writes
// the rendered text instead, to check that two engines agree.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/texttemplate/template.h"
#include "platform/yaml/yaml.h"

namespace {

using Clock = std::chrono::steady_clock;

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool print = argc > 1 && std::string(argv[1]) == "--print";
  if (print) {
    --argc;
    ++argv;
  }
  const std::string sample_dir = std::string(NUVRA_BENCH_DIR) + "/texttemplate/";
  const std::string tmpl_path = argc > 1 ? argv[1] : sample_dir + "sample.tmpl";
  const std::string data_path = argc > 2 ? argv[2] : sample_dir + "sample.yaml";
  const long renders = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 10000;
  if (renders <= 0) {
    std::fprintf(stderr, "renders must be a positive number\n");
    return 2;
  }

  std::string text, yaml_text;
  if (!ReadFile(tmpl_path, text) || !ReadFile(data_path, yaml_text)) {
    std::fprintf(stderr, "cannot read %s or %s\n", tmpl_path.c_str(), data_path.c_str());
    return 1;
  }
  auto data = nuvra::yaml::ReadAny(yaml_text);
  if (!data) {
    std::fprintf(stderr, "%s: %s\n", data_path.c_str(), data.error().text().c_str());
    return 1;
  }

  const auto p0 = Clock::now();
  nuvra::texttemplate::Template t(tmpl_path);
  if (auto st = t.Parse(text); !st) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    return 1;
  }
  const auto p1 = Clock::now();

  std::string out;
  if (auto st = t.Execute(out, *data); !st) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    return 1;
  }
  const size_t size = out.size();
  if (print) {
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }

  const auto t0 = Clock::now();
  for (long i = 0; i < renders; ++i) {
    out.clear();
    if (auto st = t.Execute(out, *data); !st) {
      std::fprintf(stderr, "%s\n", st.error().text().c_str());
      return 1;
    }
  }
  const auto t1 = Clock::now();

  const double parse_us = std::chrono::duration<double, std::micro>(p1 - p0).count();
  const double per_render_us =
      std::chrono::duration<double, std::micro>(t1 - t0).count() / static_cast<double>(renders);
  std::printf("template %s, data %s\n", tmpl_path.c_str(), data_path.c_str());
  std::printf("parse: %.1f us\n", parse_us);
  std::printf("render: %ld times, %.2f us per render, %zu bytes of output\n", renders,
              per_render_us, size);
  return 0;
}
