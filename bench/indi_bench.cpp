// SPDX-License-Identifier: GPL-3.0-or-later
// The guide update with INDI output, the program's own share: from the measured offsets
// to the pulse requests handed to the INDI client's queue. The network is the client's
// thread's business and stays out of the timed part: the queue is emptied between
// batches, as that thread would.
//
// A camera's frame on arrival, the network thread's share: the setBLOBVector's text through
// the parser (base64 decoded), the FITS decode and the fit to 320 x 240, for a 1 MB frame
// and for a 4000 x 3000 16-bit one (24 MB of FITS, 32 MB of base64). What follows on the
// window's thread is a move of the result and a copy of the 76,800-byte frame.
#include <benchmark/benchmark.h>

#include <QByteArray>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "camera/fits_image.h"
#include "camera/frame_fit.h"
#include "guiding/guide_corrections.h"
#include "guiding/guide_params.h"
#include "indi/indi_client.h"
#include "indi/indi_mount_output.h"
#include "indi/indi_xml_parser.h"
#include "measure/frame_buffer.h"
#include "tests/support/fits_maker.h"

namespace astreval {
namespace {

// Offsets as guiding sees them: small, of both signs, now and then one on the reference.
constexpr std::array<std::array<std::int16_t, 2>, 8> kOffsets = {
    {{3, -2}, {-1, 4}, {0, 1}, {7, -7}, {-2, 0}, {1, 1}, {-5, 3}, {0, 0}}};
constexpr int kBatch = 1024;  // requests handed over before the queue is emptied

void BM_IndiGuideUpdate(benchmark::State& state) {
  GuideParams params;
  params.raDriftSpeed = 7.52;  // 0.5x sidereal
  params.decDriftSpeed = 7.52;
  const std::string device = "Telescope Simulator";
  IndiRequestQueue queue;
  std::vector<IndiNumberRequest> requests;
  requests.reserve(2);
  std::size_t i = 0;
  std::int64_t pulses = 0;
  for (auto _ : state) {
    const auto& offset = kOffsets[i++ % kOffsets.size()];
    const GuideCorrection correction = computeCorrection(offset[0], offset[1], params, false, true);
    IndiMountOutput::pulsesFor(device, correction, requests);
    for (IndiNumberRequest& r : requests) queue.push(std::move(r));
    pulses += static_cast<std::int64_t>(requests.size());
    if (i % kBatch == 0) {
      state.PauseTiming();
      benchmark::DoNotOptimize(queue.takeAll(std::chrono::steady_clock::now()));
      state.ResumeTiming();
    }
  }
  state.counters["pulses_per_update"] =
      benchmark::Counter(static_cast<double>(pulses) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_IndiGuideUpdate);

const std::string kCcdDefinition =
    "<defBLOBVector device='CCD' name='CCD1' state='Idle' perm='ro'>\n"
    "  <defBLOB name='CCD1'/>\n</defBLOBVector>\n";

// The update as indiserver sends it: base64 in lines of 72 characters.
std::string blobUpdate(const std::vector<std::uint8_t>& fits) {
  const QByteArray text =
      QByteArray(reinterpret_cast<const char*>(fits.data()), static_cast<qsizetype>(fits.size()))
          .toBase64();
  std::string out =
      "<setBLOBVector device='CCD' name='CCD1' state='Ok'>\n<oneBLOB name='CCD1' "
      "size='" +
      std::to_string(fits.size()) + "' format='.fits'>\n";
  out.reserve(out.size() + static_cast<std::size_t>(text.size()) * 73 / 72 + 64);
  for (qsizetype i = 0; i < text.size(); i += 72) {
    out.append(text.constData() + i,
               static_cast<std::size_t>(std::min<qsizetype>(72, text.size() - i)));
    out += '\n';
  }
  out += "</oneBLOB>\n</setBLOBVector>\n";
  return out;
}

// args: width, height (16-bit pixels, a sky of noise and a few stars)
void BM_IndiFrameOnArrival(benchmark::State& state) {
  const auto width = static_cast<long>(state.range(0));
  const auto height = static_cast<long>(state.range(1));
  const std::vector<std::uint8_t> fits =
      testing::makeFits(USHORT_IMG, {width, height}, [](long x, long y) {
        const long star =
            ((x % 400) - 200) * ((x % 400) - 200) + ((y % 300) - 150) * ((y % 300) - 150);
        return 1000.0 + static_cast<double>((x * 7919 + y * 104729) % 97) +
               (star < 16 ? 30000.0 : 0.0);
      });
  const std::string update = blobUpdate(fits);
  FrameFitter fitter;
  FrameBuffer frame;
  std::chrono::duration<double, std::milli> parse{0}, decode{0}, fit{0};
  for (auto _ : state) {
    state.PauseTiming();
    IndiXmlParser parser;
    parser.feed(kCcdDefinition);
    parser.takeEvents();
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    // As the client reads it: 64 KiB at a time.
    for (std::size_t at = 0; at < update.size(); at += 1u << 16)
      parser.feed(update.data() + at, std::min<std::size_t>(1u << 16, update.size() - at));
    std::vector<IndiEvent> events = parser.takeEvents();
    const auto t1 = std::chrono::steady_clock::now();
    std::vector<std::uint8_t> bytes = std::move(events.at(0).property.elements.at(0).blob);
    SensorImage image;
    // As the camera source decodes it: the bytes become the image.
    if (!decodeFits(std::move(bytes), image).ok) state.SkipWithError("not decoded");
    const auto t2 = std::chrono::steady_clock::now();
    fitter.fit(image, 255, 170, frame);
    benchmark::DoNotOptimize(frame.data());
    const auto t3 = std::chrono::steady_clock::now();
    parse += t1 - t0;
    decode += t2 - t1;
    fit += t3 - t2;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(fits.size()));
  state.counters["fits_MB"] = static_cast<double>(fits.size()) / 1e6;
  // The three parts, ms per frame: base64 through the parser, the FITS decode, bin and levels.
  const auto n = static_cast<double>(state.iterations());
  state.counters["parse_ms"] = parse.count() / n;
  state.counters["decode_ms"] = decode.count() / n;
  state.counters["fit_ms"] = fit.count() / n;
}
BENCHMARK(BM_IndiFrameOnArrival)
    ->Args({1024, 512})   // 1 MB
    ->Args({4000, 3000})  // 32 MB
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace astreval
