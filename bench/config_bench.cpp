// Getters sit on the busy paths of every connection (debug switches, limits,
// time-outs); each takes the value lock for reading. Measured alone and with
// several threads reading at once.
#include "config/config.h"

#include <benchmark/benchmark.h>

namespace {

config &benchConfig()
{
    static config c;
    static const bool filled = [] {
        c.setOption("portbase", "9000");
        c.setOption("password", "a-typical-source-password");
        c.setOption("streampassword_7", "stream-seven");
        return true;
    }();
    (void)filled;
    return c;
}

void boolGetter(benchmark::State &state)
{
    const config &c = benchConfig();
    for (auto _ : state)
        benchmark::DoNotOptimize(c.tarnwell1ClientDebug());
}
BENCHMARK(boolGetter)->ThreadRange(1, 8);

void textGetter(benchmark::State &state)
{
    const config &c = benchConfig();
    for (auto _ : state)
        benchmark::DoNotOptimize(c.password());
}
BENCHMARK(textGetter)->ThreadRange(1, 8);

void streamGetterWithFallback(benchmark::State &state)
{
    const config &c = benchConfig();
    for (auto _ : state)
        benchmark::DoNotOptimize(c.getAutoDumpSourceTime(7));
}
BENCHMARK(streamGetterWithFallback)->ThreadRange(1, 8);

} // namespace
