// Test support: writers on every shard while saves run back to back, and the exact model of what
// they wrote. Each writer owns its keys, so the model is exact: counters (a change doubled or lost
// changes the count), lists (order and multiplicity of every push) and, when asked, sets and a string
// each writer overwrites every round.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/store.hpp"

namespace tolvex::testing {

struct SaveRace {
    int writers;
    int rounds;
    int keys;                       // keys of each kind per writer, round i writing key i % keys
    bool sets_and_strings = false;  // also a set member every fifth round and the writer's own string
};

// Runs the writers and saves until the writers are done and at least three saves have run; `saves`
// is the number of saves. A failed save fails the test fatally (call through ASSERT_NO_FATAL_FAILURE).
inline void race_saves_against_writers(Store& s, const SaveRace& race, int* saves) {
    std::atomic<int> running{race.writers};
    std::vector<std::thread> writers;
    for (int w = 0; w < race.writers; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < race.rounds; ++i) {
                const std::string id = std::to_string(w) + ":" + std::to_string(i % race.keys);
                (void)s.incr_by("n" + id, 1);
                (void)s.push("l" + id, {std::to_string(i)}, ListSide::Right);
                if (race.sets_and_strings) {
                    (void)s.set("s" + std::to_string(w), std::to_string(i), std::nullopt, false, false);
                    if (i % 5 == 0) (void)s.sadd("z" + id, {std::to_string(i % 11)});
                }
            }
            running.fetch_sub(1);
        });
    }
    *saves = 0;
    while (running.load() > 0 || *saves < 3) {
        auto r = s.save();
        ASSERT_TRUE(r.has_value()) << r.error().message;
        ++*saves;
    }
    for (auto& t : writers) t.join();
}

// What the writers leave, in the form of persist_fixture's dump().
inline std::map<std::string, std::string> save_race_model(const SaveRace& race) {
    std::map<std::string, std::string> model;
    for (int w = 0; w < race.writers; ++w) {
        for (int k = 0; k < race.keys; ++k) {
            const std::string id = std::to_string(w) + ":" + std::to_string(k);
            std::string list;
            std::set<std::string> members;
            int count = 0;
            for (int i = k; i < race.rounds; i += race.keys) {
                list += (count ? "," : "") + std::to_string(i);
                ++count;
                if (i % 5 == 0) members.insert(std::to_string(i % 11));
            }
            model["n" + id] = "s:" + std::to_string(count) + "@0";
            model["l" + id] = "l:" + list + "@0";
            if (race.sets_and_strings && !members.empty()) {
                std::string z = "z:";
                bool first = true;
                for (const std::string& m : members) z += (first ? "" : ",") + m, first = false;
                model["z" + id] = z + "@0";
            }
        }
        if (race.sets_and_strings) model["s" + std::to_string(w)] = "s:" + std::to_string(race.rounds - 1) + "@0";
    }
    return model;
}

}  // namespace tolvex::testing
