// Append/Consume throughput of the engine's block buffer against std::deque<uint8_t>, in
// 8-byte, 1023-byte and 64 KiB pieces. Both are used the way the engine uses its queues:
// every operation under the queue's lock, bytes copied in and out.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/serial_engine.h"

namespace {

using BlockBuffer = CSerialEngine::BlockBuffer;

// Append and Consume sit in separate scopes so that the lock is released between them. An
// iteration therefore pays for two lock round trips, as DequePieces does with its mutex.
void BlockBufferPieces(benchmark::State& state) {
    const auto piece = static_cast<DWORD>(state.range(0));
    std::vector<BYTE> in(piece, 0x5A);
    std::vector<BYTE> out(piece);
    BlockBuffer queue;
    for (auto _ : state) {
        {
            CSerialEngine::BufferLock lock(&queue);
            queue.Append(in.data(), piece);
        }
        {
            CSerialEngine::BufferLock lock(&queue);
            benchmark::DoNotOptimize(queue.Consume(out.data(), piece));
        }
        benchmark::ClobberMemory();
    }
    // A byte counts once per iteration although it is copied in and out: 1000 iterations of 1023
    // bytes give 1,023,000. This call also produces the bytes_per_second counter that
    // RatioReporter reads.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * piece);
}

void DequePieces(benchmark::State& state) {
    const auto piece = static_cast<std::size_t>(state.range(0));
    std::vector<BYTE> in(piece, 0x5A);
    std::vector<BYTE> out(piece);
    std::deque<BYTE> queue;
    std::mutex lock;
    for (auto _ : state) {
        {
            std::lock_guard guard(lock);
            queue.insert(queue.end(), in.begin(), in.end());
        }
        {
            std::lock_guard guard(lock);
            std::copy_n(queue.begin(), piece, out.begin());
            // The queue held exactly piece bytes, so this empties it and the next iteration starts
            // from the same state.
            queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(piece));
        }
        // copy_n leaves no result to hold on to, so the output pointer is exposed instead.
        // Together with ClobberMemory this keeps the compiler from dropping the copy.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * piece);
}

// Both registrations need the same sizes, because the reporter pairs results by argument and
// leaves out a size that has no partner.
BENCHMARK(BlockBufferPieces)->Arg(8)->Arg(1023)->Arg(65536);
BENCHMARK(DequePieces)->Arg(8)->Arg(1023)->Arg(65536);

// Prints the usual table, then block buffer / deque throughput per piece size.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}

    // With --benchmark_repetitions the ratio is taken from the medians.
    void ReportRuns(const std::vector<Run>& reports) override {
        ConsoleReporter::ReportRuns(reports);
        for (const Run& run : reports) {
            // Without repetitions the single iteration run fills the slot. With them the median
            // passes as well, and it overwrites the single runs because the library reports
            // aggregates after them.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.error_occurred || (run.run_type != Run::RT_Iteration && !median)) {
                continue;
            }
            const auto rate = run.counters.find("bytes_per_second");
            if (rate == run.counters.end()) {
                continue;
            }
            // The name must match the registered function. Any other benchmark lands in the deque
            // map, so a third one would need its own branch.
            auto& slot = run.run_name.function_name == "BlockBufferPieces" ? m_buffer : m_deque;
            // The numeric key sorts the table as 8, 1023, 65536; text keys would put 1023 first.
            slot[std::stol(run.run_name.args)] = rate->second.value;
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\npiece      block buffer MB/s   deque MB/s   ratio\n");
        for (const auto& [args, bufferRate] : m_buffer) {
            const auto deque = m_deque.find(args);
            // A benchmark filter can leave one side without a result, and a zero rate would spoil
            // the division.
            if (deque == m_deque.end() || deque->second == 0) {
                continue;
            }
            std::printf("%-10ld %17.0f %12.0f %7.2f\n", args, bufferRate / 1e6, deque->second / 1e6,
                        bufferRate / deque->second);
        }
    }

private:
    std::map<long, double> m_buffer;
    std::map<long, double> m_deque;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
