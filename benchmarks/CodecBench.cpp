// The frame codec over a 256-byte frame, for the record.

#include "codec/Module1.h"

#include <benchmark/benchmark.h>

namespace
{
QByteArray frame256()
{
    QByteArray f(254, '\0');
    for (int i = 0; i < f.size(); ++i)
        f[i] = char((i * 37 + 11) & 0xFF);
    return WithCRC(f);
}

void BM_GetCRC(benchmark::State &state)
{
    const QByteArray f = frame256();
    for (auto _ : state) {
        quint8 lo = 0, hi = 0;
        GetCRC(f, int(f.size()), lo, hi);
        benchmark::DoNotOptimize(lo);
        benchmark::DoNotOptimize(hi);
    }
    state.SetBytesProcessed(state.iterations() * f.size());
}
BENCHMARK(BM_GetCRC);

void BM_CheckCRC(benchmark::State &state)
{
    const QByteArray f = frame256();
    for (auto _ : state)
        benchmark::DoNotOptimize(CheckCRC(f, int(f.size())));
    state.SetBytesProcessed(state.iterations() * f.size());
}
BENCHMARK(BM_CheckCRC);

void BM_GetHEXString(benchmark::State &state)
{
    const QByteArray f = frame256();
    for (auto _ : state)
        benchmark::DoNotOptimize(GetHEXString(f));
    state.SetBytesProcessed(state.iterations() * f.size());
}
BENCHMARK(BM_GetHEXString);

void BM_GetByteArrForHexString(benchmark::State &state)
{
    const QString text = GetHEXString(frame256());
    for (auto _ : state)
        benchmark::DoNotOptimize(GetByteArrForHexString(text, QStringLiteral(" ")));
    state.SetBytesProcessed(state.iterations() * 256);
}
BENCHMARK(BM_GetByteArrForHexString);
} // namespace

BENCHMARK_MAIN();
