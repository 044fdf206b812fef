// Reading one column on many threads, with the codes one pass would give.
//
// The column's items are split into as many ranges as there are threads.
// Encoding reads the vocabulary only: each thread encodes its range, a
// section at a time, as one of the gate's readers. Learning is sequential by
// its contract (codes in order of first sight), and is split so that it
// need not be: each thread learns the labels of its range, each once, in
// order of first sight, into a vocabulary of its own; then the calling
// thread learns them into the encoder's, range after range, each range's in
// its order (as the gate's writer). A label the encoder knew keeps its code;
// one new to several ranges is learnt from the first; so every label gets
// the code one pass would give it. Learning and encoding at once (the
// one-pass kernel) writes each range's own codes as it learns, then maps
// them to the encoder's.
//
// What stops a range (an item that is no label, a missing item where
// learning stops at it) stops the column there if no earlier range stopped:
// the labels of the ranges before it are learnt, and those of its own range
// met before that item. The first failing item in row order is the one
// reported, as by one thread. The calling thread waits without the
// interpreter lock, taking it back every few milliseconds to check for
// signals: Ctrl-C stops every thread at its next section.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cassert>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "columns/column.hpp"
#include "columns/plain_reader.hpp"
#include "columns/reader_base.hpp"
#include "failure.hpp"
#include "gate.hpp"
#include "native_errors.hpp"
#include "rules.hpp"
#include "without_gil.hpp"

namespace tarvik {

// A thread is worth its start from this many items of its own (a test can
// ask for fewer, through brantel._kernels).
inline std::atomic<int64_t> items_per_thread{int64_t{1} << 17};

template <class T>
struct ParallelReader : ReadBase<T> {
  using Base = ReadBase<T>;
  using typename Base::Self;
  using typename Base::Labels;
  using typename Base::Key;
  using typename Base::Store;
  using typename Base::Place;
  using typename Base::Reading;
  using Base::learn_key;
  using Base::raise;
  using Base::section_items;
  using Plain = PlainReader<T>;

  // How many threads to read `column` with, out of `threads` asked for: 1
  // when it is short, or not plain chunks alone.
  static size_t threads_for(const Column& column, size_t threads) {
    for (const Chunk& chunk : column.chunks()) {
      if (!chunk.plain()) return 1;
    }
    const int64_t per_thread = items_per_thread.load(std::memory_order_relaxed);
    const auto most = static_cast<size_t>(std::max<int64_t>(1, column.length() / per_thread));
    return std::min(threads, most);
  }

  // Reads the column of `reading` on `threads` threads under Action:
  // learns (Learn), encodes into `codes`, or both. False with an exception
  // set.
  template <class Action>
  static bool read(Self* self, Reading& reading, size_t* codes, size_t threads, Action action) {
    Job job(reading, threads, action);
    if constexpr (Action::learns) {
      if (!job.run([&](Range& range) { learn_range(range, codes); })) return false;
      learn_ranges(self, job, codes != nullptr);
      if (!job.finish(reading, action)) return false;
      if (codes == nullptr || reading.missing.stopped) return true;
      return job.run([&](Range& range) { range.give_codes(codes, reading.rules.missing_code); });
    } else {
      if (!job.run([&](Range& range) { encode(self, range, codes); })) return false;
      return job.finish(reading, action);
    }
  }

 private:
  // One thread's range of items, and what it found there.
  struct Range {
    Range(const Column& column, PyObject* null_item, const ReadRules& rules)
        : rules(rules), reading(column, null_item, this->rules) {}
    Range(const Range&) = delete;
    Range& operator=(const Range&) = delete;

    // Ready to read the range from its start.
    void restart() {
      place = start;
      index = first;
      ok = true;
      rules.tally = &tally;
      reading.failure.clear();
      reading.memos = Memos();  // learning's memo marks labels met, with no code
    }

    ReadRules rules;       // the call's, with a tally of this range's own
    ReadRules::Tally tally;
    Reading reading;
    Place start{}, place{};
    size_t first = 0, index = 0, end = 0;  // item positions in the column
    bool ok = true;                        // false: reading.failure says why it stopped at `index`
    const std::atomic<bool>* stop = nullptr;  // set when the call is ending: stop at the next section
    Labels found;                          // learning: the range's labels, in order of first sight
    std::vector<size_t> seen_at;           // where each is first seen
    std::vector<Code> code_of;             // and the encoder's code of each, once they are learnt

    // Learning and encoding: the range's own codes, written as it was
    // learnt, become the encoder's.
    void give_codes(size_t* codes, size_t missing_code) noexcept {
      for (size_t i = first; i < end; ++i) codes[i] = codes[i] == missing_item ? missing_code : code_of[codes[i]];
    }
  };

  // What learning and encoding writes for a missing item until the codes
  // are the encoder's: no range holds a label with this code.
  static constexpr size_t missing_item = SIZE_MAX;

  // The ranges and the threads that read them.
  struct Job {
    // Under Learn, the ranges count missing items by themselves.
    template <class Action>
    Job(Reading& reading, size_t threads, Action) : chunks(reading.column.chunks()) {
      const auto length = static_cast<size_t>(reading.column.length());
      size_t chunk = 0, offset = 0;  // where the next range starts
      for (size_t t = 0; t < threads; ++t) {
        auto& range = *ranges.emplace_back(std::make_unique<Range>(reading.column, reading.null_item, reading.rules));
        range.first = length * t / threads;
        range.end = length * (t + 1) / threads;
        while (chunk < chunks.size() && range.first - offset >= static_cast<size_t>(chunks[chunk].length)) {
          offset += static_cast<size_t>(chunks[chunk++].length);
        }
        range.start = Place{chunk, static_cast<int64_t>(range.first - offset)};
        assert(range.first <= range.end && range.end <= length);
        range.restart();
        range.stop = &stop;
        if constexpr (Action::learns) range.rules.tally = nullptr;
      }
    }

    // Runs work(range) for every range, a thread each, while this thread
    // checks for signals. False with an exception set when a signal handler
    // fails (the threads stop at their next section) or no thread starts.
    template <class Work>
    bool run(Work&& work) {
      std::atomic<size_t> done{0};
      stop.store(false);
      std::vector<std::thread> threads;
      bool ok = guarded([&] {
        threads.reserve(ranges.size());
        for (auto& range : ranges) {
          threads.emplace_back([&work, &done, &range] {
            work(*range);
            done.fetch_add(1, std::memory_order_release);
          });
        }
      });
      if (!ok) stop.store(true);  // the threads started end at their next section
      for (size_t finished = done.load(std::memory_order_acquire); finished < threads.size();
           finished = done.load(std::memory_order_acquire)) {
        without_gil([&]() noexcept {
          const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
          while (done.load(std::memory_order_acquire) == finished && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
          }
        });
        if (ok && PyErr_CheckSignals() < 0) {
          ok = false;
          stop.store(true);
        }
      }
      without_gil([&]() noexcept {
        for (std::thread& thread : threads) thread.join();
      });
      return ok;
    }

    // The first range, in row order, that stopped: where learning or
    // encoding the column stops. Null when none did.
    Range* first_stop() {
      for (auto& range : ranges) {
        if (!range->ok || range->reading.missing.stopped) return range.get();
      }
      return nullptr;
    }

    // Raises the first failure, or takes what learning met (under Learn)
    // or the codes' tallies into `reading`. False with an exception set.
    template <class Action>
    bool finish(Reading& reading, Action) {
      Range* stopped = first_stop();
      if (stopped != nullptr && !stopped->ok) {
        raise(stopped->reading.failure);
        return false;
      }
      if constexpr (Action::learns) {
        if (stopped != nullptr) {
          reading.missing = stopped->reading.missing;  // where learning ends, as one pass ends there
          reading.missing.count = 1;
          return true;
        }
        for (auto& range : ranges) {
          const MissingCount& met = range->reading.missing;
          if (met.count > 0 && reading.missing.count == 0) reading.missing.first = met.first;
          reading.missing.count += met.count;
        }
      } else if (reading.rules.tally != nullptr) {
        for (auto& range : ranges) {
          reading.rules.tally->missing += range->tally.missing;
          reading.rules.tally->unknown += range->tally.unknown;
        }
      }
      return true;
    }

    const std::vector<Chunk>& chunks;
    std::vector<std::unique_ptr<Range>> ranges;
    std::atomic<bool> stop{false};
  };

  // Reads the range a section at a time, section(budget) -> bool reading up
  // to `budget` items (Plain::walk_labels), inside `gate` (as one of its
  // readers) when it reads an encoder's labels; stops at the first item that
  // stops it (range.ok false, unless learning stops there).
  template <class Section>
  static void walk(Gate* gate, Range& range, Section&& section) {
    while (range.index < range.end && !range.stop->load(std::memory_order_relaxed)) {
      const auto budget = static_cast<int64_t>(std::min<size_t>(section_items, range.end - range.index));
      std::optional<Gate::Shared> reading;
      if (gate != nullptr) reading.emplace(*gate, Gate::Lock::released);
      const bool done = attempt([&] { range.ok = section(budget); }, range.reading.failure);
      if (!done) range.ok = false;
      if (range.reading.missing.stopped) range.ok = true;  // learning ends there: no failure
      if (!range.ok || range.reading.missing.stopped) return;
    }
  }

  static const Chunk* chunks_of(const Range& range) noexcept { return range.reading.column.chunks().data(); }
  static size_t chunk_count(const Range& range) noexcept { return range.reading.column.chunks().size(); }

  // Learning, first step: the range's labels into range.found, in order of
  // first sight; with codes, each item's code there (missing_item for a
  // missing one).
  static void learn_range(Range& range, size_t* codes) {
    walk(nullptr, range, [&](int64_t budget) {
      return Plain::walk_labels(
          range.found, range.reading, chunks_of(range), chunk_count(range), range.place, range.index,
          [codes](size_t i, Code code) {
            if (codes != nullptr) codes[i] = code;
          },
          [&](Place, size_t i, const Key& key, Hash hash, bool copied, Code& code) {
            const size_t known = range.found.size();
            code = learn_key(range.found, key, hash, copied, range.reading.failure);
            if (code == CodeIndex::none) return false;
            if (range.found.size() > known) range.seen_at.push_back(i);
            if (codes != nullptr) codes[i] = code;
            return true;
          },
          [&](size_t i) {
            if (!range.reading.missing.note(range.rules, static_cast<int64_t>(i))) return false;
            if (codes != nullptr) codes[i] = missing_item;
            return true;
          },
          budget);
    });
  }

  // Learning, second step, as the gate's writer: the ranges' labels, range
  // after range, up to where the column stops; with `coding`, each range
  // notes the encoder's code of each of its labels.
  static void learn_ranges(Self* self, Job& job, bool coding) {
    const Range* stopped = job.first_stop();
    const size_t stop_at = stopped == nullptr ? SIZE_MAX : stopped->ok ? static_cast<size_t>(
                                                                              stopped->reading.missing.first)
                                                                        : stopped->index;
    without_gil([&]() noexcept {
      Gate::Exclusive writing(self->gate, Gate::Lock::released);
      for (auto& range : job.ranges) {
        if (range->first >= stop_at) break;
        const bool learnt = attempt([&] {
          if (coding) range->code_of.resize(range->found.size());
          for (size_t k = 0; k < range->found.size() && range->seen_at[k] < stop_at; ++k) {
            const Key key = range->found.store.key(static_cast<Code>(k));
            const Code code = self->_labels.learn_copy(key, Store::hash(key));  // the range's own labels
            if (coding) range->code_of[k] = code;
          }
        }, range->reading.failure);
        if (!learnt) {
          range->ok = false;
          range->index = range->first;
          break;
        }
      }
    });
  }

  // Encoding: the range's codes, as one thread's encoding gives them.
  static void encode(Self* self, Range& range, size_t* codes) {
    walk(&self->gate, range, [&](int64_t budget) {
      return Plain::read_section(self->_labels, range.reading, chunks_of(range), chunk_count(range), range.place,
                                 range.index, codes, Encode{}, budget);
    });
  }
};

}  // namespace tarvik
