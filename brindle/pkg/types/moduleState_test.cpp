#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "brindle/pkg/types/session.hpp"

namespace brindle::types {
namespace {

std::atomic<int> made{0};
std::atomic<int> destroyed{0};

struct Counted {
    Counted() { made.fetch_add(1); }
    ~Counted() { destroyed.fetch_add(1); }
    int value = 0;
};

// Handlers of other connections may reach a connection's state first: racing
// first uses must agree on one object, and every object made must be freed.
TEST(ModuleStateSlot, RacingFirstUsesShareOneObjectAndNothingLeaks) {
    for (int round = 0; round < 200; ++round) {
        made = 0;
        destroyed = 0;
        std::vector<Counted*> seen(4);
        {
            ModuleStateSlot slot;
            std::atomic<bool> go{false};
            std::vector<std::thread> threads;
            for (size_t i = 0; i < seen.size(); ++i) {
                threads.emplace_back([&, i] {
                    while (!go.load()) std::this_thread::yield();
                    seen[i] = &slot.Get<Counted>();
                });
            }
            go = true;
            for (auto& t : threads) t.join();
            for (Counted* c : seen) ASSERT_EQ(c, seen[0]) << "round " << round;
            seen[0]->value = round;
            EXPECT_EQ(slot.Get<Counted>().value, round);
        }
        ASSERT_EQ(made.load(), destroyed.load()) << "round " << round;
    }
}

}  // namespace
}  // namespace brindle::types
