// sorvane-bench: the fast engine on 1, 2, 4 and 8 threads and on all CPUs, the literal engine,
// and OpenCV's cv::detail::MultiBandBlender with as many bands, on four inputs; then a single
// first call of each in a fresh process (what a command-line run or a plug-in run pays, fresh
// pages included); then the ratios against the targets, the absolute times and the peak heap
// per grid sample, all measured in this one run.
//
//   sorvane-bench                   all figures (the fast engine's "all" uses every CPU)
//   taskset -c 0 sorvane-bench      one-core figures
//   taskset -c 0-7 sorvane-bench --benchmark_filter='fast|opencv'   without the literal engine
//   sorvane-bench --benchmark_repetitions=5   the summary takes each benchmark's median
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>
#if SORVANE_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/stitching/detail/blenders.hpp>
#endif

#include "heap_counter.h"
#include "sorvane/engine.h"

namespace {

using bytes = std::vector<uint8_t>;

// Synthetic inputs are built once, and each benchmark blends them inside one shared timing loop
// that also records heap growth as counters. A custom reporter files each run's time and counters
// in a map under the benchmark's name, and the summary looks results up by rebuilding that name,
// so registration and lookup depend on each other. The first-call figures come after the
// benchmarks: the binary starts itself again, and the child prints one number that the parent
// reads from a pipe. Benchmarks filtered out on the command line have no entry, and their lines
// are left out.
int32_t cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask holds only the CPUs this process may run on: under taskset -c 0-7 it gives 8
  // on a larger machine. A failed call counts as one CPU.
  return sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
}

int32_t level_count(int32_t w, int32_t h) { return sorvane::blend_level_count(w, h); }

// Two textured images and a mask with a sharp straight edge, a sharp rectangle and a soft disc.
struct bench_input {
  std::string name;
  int32_t w = 0, h = 0, c = 0;
  bytes a, b, m;
#if SORVANE_BENCH_OPENCV
  cv::Mat cv_a, cv_b, cv_m1, cv_m2;  // 3-channel images and one-channel masks for OpenCV
#endif

  double grid_samples() const {
    return static_cast<double>(sorvane::grid_size(w)) * sorvane::grid_size(h) * c;
  }
};

bench_input make_input(int32_t w, int32_t h, int32_t c) {
  bench_input in;
  in.name = std::to_string(w) + "x" + std::to_string(h) + "x" + std::to_string(c);
  in.w = w;
  in.h = h;
  in.c = c;
  const size_t n = static_cast<size_t>(w) * h * c;
  in.a.resize(n);
  in.b.resize(n);
  in.m.resize(n);
  // The fixed seed makes the noise the same on every call, so a child process that rebuilds an
  // input of the same size blends the very bytes its parent measured.
  uint32_t s = 12345;
  auto noise = [&s] {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return static_cast<int>(s >> 28) - 8;
  };
  // Converting a double outside the byte range is undefined, and both the noise (-8 to 7) and the
  // disc's ramp leave that range, so the clamp must come before the cast.
  auto clamp = [](double v) { return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0)); };
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const double fx = static_cast<double>(x) / w, fy = static_cast<double>(y) / h;
      const double a[4] = {255 * fx, 255 * fy, 128 + 100 * std::sin(x * 0.05) * std::cos(y * 0.07),
                           255 - 128 * fx * fy};
      const bool stripe = ((x / 48) + (y / 32)) % 2 == 0;
      const double b[4] = {stripe ? 220.0 : 40.0, 90 + 60 * std::sin(y * 0.02), 255 * (1 - fx),
                           200 + 40 * fy};
      const double dx = x - 0.62 * w, dy = y - 0.7 * h;
      const double r = std::sqrt(dx * dx + dy * dy), inner = 0.12 * h, outer = 0.25 * h;
      // The upper half is a hard edge at 45 % of the width; the lower half is a ramp that passes
      // 255 inside the inner radius and falls below 0 outside the outer one, which the clamp then
      // cuts. With h = 1000 the radii are 120 and 250, and r = 185 gives 255 * 65 / 130 = 127.5,
      // stored as 127.
      double mv = (y < h / 2) ? (x < w * 45 / 100 ? 255 : 0) : 255 * (outer - r) / (outer - inner);
      // The rectangle overwrites the ramp, so it must come after it: at 1000 x 1000 it covers x
      // from 101 to 249 and y from 601 to 899.
      if (x > w / 10 && x < w / 4 && y > h * 6 / 10 && y < h * 9 / 10) mv = 255;
      for (int32_t k = 0; k < c; ++k) {
        const size_t i = (static_cast<size_t>(y) * w + x) * c + k;
        in.a[i] = clamp(a[k] + noise());
        in.b[i] = clamp(b[k] + noise());
        in.m[i] = clamp(mv);
      }
    }
  }
#if SORVANE_BENCH_OPENCV
  const int type = CV_8UC(c);
  const cv::Mat a(h, w, type, in.a.data()), b(h, w, type, in.b.data()), m(h, w, type, in.m.data());
  if (c == 4) {
    cv::cvtColor(a, in.cv_a, cv::COLOR_RGBA2RGB);
    cv::cvtColor(b, in.cv_b, cv::COLOR_RGBA2RGB);
  } else {
    in.cv_a = a.clone();
    in.cv_b = b.clone();
  }
  cv::extractChannel(m, in.cv_m1, 0);
  in.cv_m2 = 255 - in.cv_m1;
#endif
  return in;
}

// Runs `blend` in the timing loop and reports the largest heap growth of one blend.
template <class F>
void measure(benchmark::State& state, const bench_input& in, int32_t threads, F blend) {
  // The largest growth over the iterations is kept, because memory that stays allocated after one
  // blend is already in the base of the next.
  size_t growth = 0;
  for (auto _ : state) {
    // The peak is reset before the base is read, so it starts at the base and the difference is
    // what this blend added. Buffers made before the loop, such as the fast engine's output, are
    // in the base and not in the growth.
    heap_reset_peak();
    const size_t base = heap_in_use();
    blend();
    growth = std::max(growth, heap_peak() - base);
  }
  // ReportRuns reads this counter and "threads" by name with at(), which throws for a missing one,
  // so a rename must be made in both places.
  state.counters["heap_B_per_grid_sample"] = static_cast<double>(growth) / in.grid_samples();
  state.counters["heap_MB"] = static_cast<double>(growth) / 1e6;
  state.counters["threads"] = threads;
}

void fast_blend(benchmark::State& state, const bench_input* in, int32_t threads) {
  bytes out(in->a.size());
  const int32_t used = threads > 0 ? threads : cpus();
  measure(state, *in, used, [&] {
    sorvane::pyramid_blend(in->w, in->h, in->c, 0, in->a.data(), in->b.data(), in->m.data(),
                           out.data(), nullptr, sorvane::blend_options{threads, false});
    benchmark::DoNotOptimize(out.data());
  });
}

void literal_blend(benchmark::State& state, const bench_input* in) {
  bytes out(in->a.size());
  measure(state, *in, 1, [&] {
    sorvane::pyramid_blend_literal(in->w, in->h, in->c, in->a.data(), in->b.data(), in->m.data(),
                                   out.data(), nullptr);
    benchmark::DoNotOptimize(out.data());
  });
}

#if SORVANE_BENCH_OPENCV
// MultiBandBlender builds num_bands + 1 levels: as many as this engine's pyramid has.
void opencv_blend(benchmark::State& state, const bench_input* in, int32_t threads) {
  // This setting is global to the process, so it is put back to OpenCV's default at the end for
  // the benchmarks that follow. A negative argument selects that default here too.
  cv::setNumThreads(threads);
  const int bands = level_count(in->w, in->h) - 1;
  cv::Mat out;
  measure(state, *in, threads > 0 ? threads : cv::getNumThreads(), [&] {
    cv::detail::MultiBandBlender blender(false, bands);
    blender.prepare(cv::Rect(0, 0, in->w, in->h));
    blender.feed(in->cv_a, in->cv_m1, cv::Point(0, 0));
    blender.feed(in->cv_b, in->cv_m2, cv::Point(0, 0));
    cv::Mat result, result_mask;
    blender.blend(result, result_mask);
    // The blender's result is signed 16-bit, so the conversion to bytes belongs to the timed work.
    result.convertTo(out, CV_8U);
    benchmark::DoNotOptimize(out.data);
  });
  cv::setNumThreads(-1);
}
#endif

struct result {
  double ms = 0;
  double heap = 0;  // bytes per grid sample
  double threads = 0;
  bool median = false;  // taken from the median of repetitions
};

// Keeps each benchmark's time and counters for the summary, and prints the usual table. With
// --benchmark_repetitions the summary takes the median row; the mean, deviation and other
// aggregate rows are left out.
class collecting_reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, result> results;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const bool aggregate = run.run_type == Run::RT_Aggregate;
      if (aggregate && run.aggregate_name != "median") continue;
      result& r = results[run.run_name.str()];
      // Both kinds of row share one key, as run_name leaves out the aggregate's suffix. A plain
      // row may replace a plain row, but not a median already stored.
      if (r.median && !aggregate) continue;
      // The time comes in the benchmark's own unit, so it is in milliseconds only because each
      // registration in main sets kMillisecond.
      r.ms = run.GetAdjustedRealTime();
      r.heap = run.counters.at("heap_B_per_grid_sample").value;
      r.threads = run.counters.at("threads").value;
      r.median = aggregate;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

const result* find(const collecting_reporter& rep, const std::string& prefix,
                   const std::string& input) {
  // UseRealTime appends /real_time to the name, so a key reads
  // fast_1_thread/1000x1000x3/real_time. The pointer returned goes into the reporter's map and is
  // null for a benchmark that did not run.
  const auto it = rep.results.find(prefix + "/" + input + "/real_time");
  return it == rep.results.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------------------------
// A first call in a fresh process: the binary runs itself with --first-call, which builds the
// input, takes an untouched output buffer and times one blend.

constexpr const char* kFirstCall = "--first-call=";

// "fast" with a thread count (0: every CPU), or "opencv" with one thread.
int first_call_child(const char* request) {
  int w = 0, h = 0, c = 0, threads = 0;
  char engine[16] = {};
  // The limit of 15 letters leaves room for the terminating null in engine[16], and all five
  // fields must be there. A non-zero exit makes the parent discard the measurement.
  if (std::sscanf(request, "%15[a-z],%d,%d,%d,%d", engine, &w, &h, &c, &threads) != 5) return 2;
  const bench_input in = make_input(w, h, c);
  // new without parentheses leaves the bytes unwritten, so the cost of first touching the pages
  // falls inside the timed call; a vector would zero them before the clock starts.
  std::unique_ptr<uint8_t[]> out(new uint8_t[in.a.size()]);  // untouched, as a caller's is
  const auto start = std::chrono::steady_clock::now();
  if (std::strcmp(engine, "fast") == 0) {
    sorvane::pyramid_blend(w, h, c, 0, in.a.data(), in.b.data(), in.m.data(), out.get(), nullptr,
                           sorvane::blend_options{threads, false});
  } else {
#if SORVANE_BENCH_OPENCV
    cv::setNumThreads(threads);
    cv::detail::MultiBandBlender blender(false, level_count(w, h) - 1);
    blender.prepare(cv::Rect(0, 0, w, h));
    blender.feed(in.cv_a, in.cv_m1, cv::Point(0, 0));
    blender.feed(in.cv_b, in.cv_m2, cv::Point(0, 0));
    cv::Mat result, result_mask, bytes;
    blender.blend(result, result_mask);
    result.convertTo(bytes, CV_8U);
#else
    return 2;
#endif
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // The parent parses this number from the pipe, so nothing else may go to standard output before
  // it.
  std::printf("%.3f\n", ms);
  return 0;
}

// The median of three fresh processes' first calls, or a negative value if they failed.
double first_call_ms(const std::string& self, const char* engine, const bench_input& in,
                     int threads) {
  std::vector<double> times;
  for (int run = 0; run < 3; ++run) {
    // The command ends in, for example, --first-call=fast,1000,1000,3,0, the form first_call_child
    // parses. The quotes keep a path with spaces as one word.
    const std::string command = "'" + self + "' " + kFirstCall + engine + "," +
                                std::to_string(in.w) + "," + std::to_string(in.h) + "," +
                                std::to_string(in.c) + "," + std::to_string(threads);
    FILE* child = popen(command.c_str(), "r");
    if (child == nullptr) return -1;
    double ms = -1;
    if (std::fscanf(child, "%lf", &ms) != 1) ms = -1;
    // pclose comes first in the test so that the child is waited for even when no number was read.
    // One bad exit status or missing time fails the whole measurement.
    if (pclose(child) != 0 || ms < 0) return -1;
    times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  // Times of 41, 38 and 60 ms sort to 38, 41, 60 and give 41, so one slow start does not move the
  // figure.
  return times[1];
}

struct first_calls {
  double fast_1 = -1, fast_all = -1, opencv_1 = -1;
};

// "met", or by how much the ratio falls short of its target.
std::string verdict(double ratio, double target) {
  if (ratio >= target) return "met";
  char text[64];
  // A ratio of 4.2 against 6.0 gives 100 * (1 - 0.7) = 30, printed as "missed: 4.20 of 6.0, 30 %
  // short".
  std::snprintf(text, sizeof(text), "missed: %.2f of %.1f, %.0f %% short", ratio, target,
                100.0 * (1.0 - ratio / target));
  return text;
}

void print_summary(const collecting_reporter& rep, const std::vector<bench_input*>& inputs,
                   const std::map<std::string, first_calls>& firsts) {
  std::printf(
      "\nSummary (%d CPUs available to this process; times are wall-clock per blend%s)\n", cpus(),
      rep.results.empty() || !rep.results.begin()->second.median ? ""
                                                                 : ", medians of the repetitions");
#if !SORVANE_BENCH_OPENCV
  std::printf("Built without OpenCV: the one-core target against its blender is not measured.\n");
#endif
  for (const bench_input* in : inputs) {
    const result* f1 = find(rep, "fast_1_thread", in->name);
    const result* fn = find(rep, "fast_all_cpus", in->name);
    const result* lit = find(rep, "literal", in->name);
    const result* cv1 = find(rep, "opencv_1_thread", in->name);
    const result* cvn = find(rep, "opencv_all_threads", in->name);
    std::printf("\n%s (grid %d x %d, %d levels)\n", in->name.c_str(), sorvane::grid_size(in->w),
                sorvane::grid_size(in->h), level_count(in->w, in->h));
    // Speed targets apply to the 1000 x 1000 and 4000 x 3000 RGB inputs only; the others print
    // their ratios without a verdict.
    const bool rgb_target = in->c == 3 && (in->w == 1000 || in->w == 4000);
    if (f1 != nullptr && cv1 != nullptr) {
      const double ratio = cv1->ms / f1->ms;
      // The joined string is a temporary that lives until the end of this whole statement, so its
      // c_str() is still valid while printf runs.
      std::printf("  OpenCV 1 thread / fast 1 thread      %7.2f x   %s\n", ratio,
                  rgb_target ? ("(target >= 3: " + verdict(ratio, 3.0) + ")").c_str() : "");
    }
    for (int threads : {2, 4, 8}) {
      const result* ft = find(rep, "fast_" + std::to_string(threads) + "_threads", in->name);
      if (f1 == nullptr || ft == nullptr) continue;
      const double ratio = f1->ms / ft->ms;
      std::string target;
      if (threads == 8 && rgb_target) {
        const double wanted = in->w == 4000 ? 6.0 : 4.5;
        char text[32];
        std::snprintf(text, sizeof(text), "(target >= %.1f: ", wanted);
        target = text + verdict(ratio, wanted) + ")";
      }
      std::printf("  fast 1 thread / fast %2.0f threads     %7.2f x   %s\n", ft->threads, ratio,
                  target.c_str());
    }
    if (f1 != nullptr && fn != nullptr) {
      std::printf("  fast 1 thread / fast %2.0f threads     %7.2f x   (all CPUs)\n", fn->threads,
                  f1->ms / fn->ms);
    }
    if (f1 != nullptr && lit != nullptr) {
      std::printf("  literal / fast 1 thread              %7.1f x\n", lit->ms / f1->ms);
    }
    if (f1 != nullptr) {
      std::printf("  fast peak heap per grid sample       %7.2f B   (target <= 6)\n", f1->heap);
    }
    auto line = [](const char* what, const result* r) {
      if (r == nullptr) return;
      std::printf("  %-22s %2.0f threads %10.1f ms   heap %6.2f B per grid sample\n", what,
                  r->threads, r->ms, r->heap);
    };
    line("fast", f1);
    for (int threads : {2, 4, 8}) {
      line("fast", find(rep, "fast_" + std::to_string(threads) + "_threads", in->name));
    }
    line("fast", fn);
    line("literal", lit);
    line("OpenCV MultiBand", cv1);
    line("OpenCV MultiBand", cvn);
    const auto first = firsts.find(in->name);
    if (first != firsts.end()) {
      const first_calls& f = first->second;
      std::printf("  first call in a fresh process: fast 1 thread %.1f ms, fast all CPUs %.1f ms",
                  f.fast_1, f.fast_all);
      // Without OpenCV, or when one of its children failed, opencv_1 is still negative, and both
      // this time and the ratio are left out.
      if (f.opencv_1 > 0) std::printf(", OpenCV 1 thread %.1f ms", f.opencv_1);
      if (f.fast_1 > 0 && f.opencv_1 > 0) {
        std::printf(" (OpenCV / fast 1 thread %.2f x)", f.opencv_1 / f.fast_1);
      }
      std::printf("\n");
    }
  }
  std::printf(
      "\nOpenCV's blender takes 3 channels: the RGBA input gives it RGB only. Heap is the largest\n"
      "growth of the malloc heap during one blend, over this engine's grid samples. A first call\n"
      "is the median of three fresh processes.\n");
}

}  // namespace

int main(int argc, char** argv) {
  // This must come before Initialize and the argument check below, which would refuse the flag as
  // unknown and end the child with status 1.
  if (argc == 2 && std::strncmp(argv[1], kFirstCall, std::strlen(kFirstCall)) == 0) {
    return first_call_child(argv[1] + std::strlen(kFirstCall));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Registered benchmarks keep raw pointers until they run, so the inputs are owned here to the
  // end of main; unique_ptr keeps their addresses fixed while the vector grows.
  std::vector<std::unique_ptr<bench_input>> owned;
  owned.push_back(std::make_unique<bench_input>(make_input(1000, 1000, 3)));
  owned.push_back(std::make_unique<bench_input>(make_input(1026, 1026, 3)));
  owned.push_back(std::make_unique<bench_input>(make_input(4000, 3000, 3)));
  owned.push_back(std::make_unique<bench_input>(make_input(4000, 3000, 4)));
  std::vector<bench_input*> inputs;
  for (auto& in : owned) inputs.push_back(in.get());

  for (bench_input* in : inputs) {
    const std::string n = "/" + in->name;
    benchmark::RegisterBenchmark(("fast_1_thread" + n).c_str(), fast_blend, in, 1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    for (int threads : {2, 4, 8}) {
      benchmark::RegisterBenchmark(("fast_" + std::to_string(threads) + "_threads" + n).c_str(),
                                   fast_blend, in, threads)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
    benchmark::RegisterBenchmark(("fast_all_cpus" + n).c_str(), fast_blend, in, 0)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
#if SORVANE_BENCH_OPENCV
    benchmark::RegisterBenchmark(("opencv_1_thread" + n).c_str(), opencv_blend, in, 1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("opencv_all_threads" + n).c_str(), opencv_blend, in, -1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
#endif
    // The RGBA input stands for 4000 x 3000 here: the literal engine takes 15 s or more.
    if (in->w == 4000 && in->c == 3) continue;
    // The continue above skips whatever is registered after it, so a benchmark meant for all four
    // inputs must be added before it.
    benchmark::RegisterBenchmark(("literal" + n).c_str(), literal_blend, in)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
  }
  collecting_reporter reporter;
  // The run fills reporter.results, which the first-call loop and the summary read, so both must
  // follow it.
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // First calls of the inputs that were measured, each engine in fresh processes.
  char self[4096] = {};
  // readlink writes no terminating null; the zeroed buffer and the byte held back supply it. On
  // failure length is -1 and the first calls are skipped.
  const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  std::map<std::string, first_calls> firsts;
  for (const bench_input* in : inputs) {
    if (length <= 0 || find(reporter, "fast_1_thread", in->name) == nullptr) continue;
    first_calls& f = firsts[in->name];
    f.fast_1 = first_call_ms(self, "fast", *in, 1);
    f.fast_all = first_call_ms(self, "fast", *in, 0);
#if SORVANE_BENCH_OPENCV
    f.opencv_1 = first_call_ms(self, "opencv", *in, 1);
#endif
  }
  print_summary(reporter, inputs, firsts);
  benchmark::Shutdown();
  return 0;
}
