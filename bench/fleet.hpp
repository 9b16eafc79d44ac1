// A simulated fleet for the benchmarks: sources of a few device kinds, each
// with six readings whose values walk the way real sensors do (quantised
// random walks, housekeeping readings that rarely change, counters that move
// every report), so the packet mix is mostly diffs, some heartbeats and few
// full packets.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench_common.hpp"

namespace bench {

struct Channel {
  std::string id, unit;
  double value, step, quantum;
  double change_odds;  // chance that a report moves the value
};

struct FleetSource {
  uint32_t aid;
  std::string name;
  std::vector<Channel> channels;
  std::string state = "OK";
  std::vector<std::string> channel_states;
  std::string text;  // the extra text (a location), or none
};

// The fleet shapes: a text shared by a fifth of the sources, or a text of
// its own (an 8-character location) on every source, which gives every
// source a template of its own.
enum class Texts { SharedByAFifth, OwnPerSource };

class Fleet {
 public:
  explicit Fleet(size_t sources, uint32_t seed = 1, Texts texts = Texts::SharedByAFifth) : rng_(seed) {
    static const struct Kind {
      const char* prefix;
      struct {
        const char *id, *unit;
        double start, step, quantum, odds;
      } ch[6];
    } kinds[] = {
        {"env", {{"t", "Cel", 21.0, 0.05, 0.01, 0.6}, {"rh", "%RH", 45, 0.2, 0.1, 0.5}, {"p", "kPa", 101.3, 0.01, 0.01, 0.3},
                 {"co2", "ppb", 420000, 500, 100, 0.7}, {"bat", "V", 3.71, 0.001, 0.01, 0.05}, {"rssi", "dBm", -71, 1, 1, 0.4}}},
        {"pwr", {{"p", "W/m2", 640, 3, 1, 0.8}, {"u", "V", 230.1, 0.2, 0.1, 0.5}, {"i", "A", 2.75, 0.02, 0.01, 0.6},
                 {"e", "count", 12000, 1, 1, 1.0}, {"f", "Hz", 50.0, 0.01, 0.01, 0.2}, {"tc", "Cel", 35, 0.1, 0.1, 0.3}}},
        {"wnd", {{"v", "m/s", 5.5, 0.3, 0.1, 0.9}, {"d", "deg", 180, 5, 1, 0.7}, {"g", "m/s", 8.1, 0.5, 0.1, 0.6},
                 {"t", "Cel", 12.5, 0.05, 0.1, 0.4}, {"up", "100ms", 3600, 1, 1, 1.0}, {"bat", "V", 12.6, 0.01, 0.1, 0.05}}},
    };
    for (size_t i = 0; i < sources; ++i) {
      const Kind& k = kinds[i % 3];
      FleetSource s;
      s.aid = static_cast<uint32_t>(100000 + i);
      s.name = std::string(k.prefix) + std::to_string(i);
      for (const auto& c : k.ch) s.channels.push_back({c.id, c.unit, c.start, c.step, c.quantum, c.odds});
      s.channel_states.assign(s.channels.size(), "OK");
      if (texts == Texts::OwnPerSource) {
        s.text = location_of(i);
      } else if (i % 5 == 0) {
        s.text = "u4pruydq";
      }
      sources_.push_back(std::move(s));
    }
  }

  size_t size() const noexcept { return sources_.size(); }
  const FleetSource& source(size_t i) const noexcept { return sources_[i]; }

  // Moves source i one report forward.
  void step(size_t i) {
    FleetSource& s = sources_[i];
    std::uniform_real_distribution<double> u(0, 1);
    for (Channel& c : s.channels) {
      if (u(rng_) >= c.change_odds) continue;
      c.value += (u(rng_) < 0.5 ? -1 : 1) * c.step;
      c.value = std::round(c.value / c.quantum) * c.quantum;
    }
    const double r = u(rng_);
    s.channel_states[0] = r < 0.02 ? "WARN" : r < 0.025 ? "ERR" : "OK";
  }

  // The binary fact of source i's current report at `seconds`.
  std::string binary_fact(size_t i, double seconds) const {
    const FleetSource& s = sources_[i];
    std::string f;
    put_str(f, s.name);
    put_str(f, s.state);
    put_f64(f, seconds);
    put_u32(f, static_cast<uint32_t>(s.channels.size()));
    for (size_t k = 0; k < s.channels.size(); ++k) {
      put_str(f, s.channels[k].id);
      put_str(f, s.channel_states[k]);
      put_f64(f, s.channels[k].value);
      put_str(f, s.channels[k].unit);
    }
    if (!s.text.empty()) {
      put_str(f, s.text);
    } else {
      put_u32(f, 0xFFFFFFFF);
    }
    put_u32(f, 0xFFFFFFFF);
    put_u32(f, 0xFFFFFFFF);
    return f;
  }

 private:
  std::mt19937 rng_;
  std::vector<FleetSource> sources_;
};

// Batch records cut into bc_pipeline_batch_v1 requests of `per_batch` facts.
class Batches {
 public:
  explicit Batches(uint32_t per_batch) : per_batch_(per_batch) {}

  void add(uint32_t aid, std::string_view binary_fact) {
    put_u32(records_, aid);
    records_.push_back(0);
    put_str(records_, binary_fact);
    if (++count_ == per_batch_) close();
  }
  // Ends the last, partial batch.
  void close() {
    if (count_ == 0) return;
    bodies_.push_back(std::move(records_));
    counts_.push_back(count_);
    records_.clear();
    count_ = 0;
  }

  size_t size() const noexcept { return bodies_.size(); }
  uint32_t facts(size_t b) const noexcept { return counts_[b]; }
  std::string request(size_t b, uint64_t compressor, uint64_t ctx, std::string_view root) const {
    std::string r;
    put_u64(r, compressor);
    put_u64(r, ctx);
    put_u32(r, counts_[b]);
    put_str(r, root);
    return r + bodies_[b];
  }

 private:
  uint32_t per_batch_;
  uint32_t count_ = 0;
  std::string records_;
  std::vector<std::string> bodies_;
  std::vector<uint32_t> counts_;
};

// Precision 2, seconds autoscale, a few unit and state aliases.
inline std::string fleet_compressor_config() {
  std::string c;
  put_u32(c, 2);
  c.push_back(1);
  put_u32(c, 4);
  put_str(c, "cel"), put_str(c, "C");
  put_str(c, "%rh"), put_str(c, "H");
  put_str(c, "kpa"), put_str(c, "kP");
  put_str(c, "count"), put_str(c, "#");
  put_u32(c, 3);
  put_str(c, "ok"), put_str(c, "1");
  put_str(c, "warn"), put_str(c, "2");
  put_str(c, "err"), put_str(c, "3");
  return c;
}

}  // namespace bench
