#include "metadata/metadata.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using uniString::utf8;

namespace {

// The conversions share nothing but constants built on first use; several
// runner threads converting at once, from a cold start, must each get the
// exact single-threaded result.
TEST(MetadataConcurrency, ConversionsRunOnManyThreadsAtOnce)
{
    constexpr int threads = 4;
    constexpr int rounds = 200;
    std::vector<int> mismatches(threads, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t, &mismatches] {
            for (int round = 0; round < rounds; ++round) {
                const utf8 title = "Artist " + std::to_string(t) + " - Song " + std::to_string(round);
                const utf8 as3902 = metadata::metadata3902FromFilename(title, "%R - %N");
                const utf8 as3901 = metadata::metadata3902To3901(as3902);
                if (metadata::metadata3902ToSongTitle(as3902) != title ||
                    metadata::metadata3901ToStreamTitle(as3901) != "StreamTitle='" + title + "';" ||
                    metadata::metadata3901To3902(metadata::metadata3901FromFilename(title, "%N")).empty())
                    ++mismatches[t];
            }
        });
    }
    for (auto &worker : workers)
        worker.join();
    EXPECT_EQ(mismatches, std::vector<int>(threads, 0));
}

} // namespace
