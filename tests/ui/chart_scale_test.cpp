// The chart's value axes: a steady load is drawn flat, a flat value in the middle.
#include "platform/dialog/chart_scale.h"

#include <gtest/gtest.h>

namespace korvane::dialog::detail {
namespace {

Range Of(std::initializer_list<double> values) {
    Range range;
    for (double v : values)
        range.Add(v);
    return range;
}

TEST(ChartScale, ALoadAxisStartsFromZeroSoASteadyLoadIsFlat) {
    // 36 kW with a jitter of 0.01 kW: drawn on 0..36, the jitter is under a pixel of a
    // plot a few hundred pixels high.
    const Range load = Of({35.99, 36.0, 36.01}).FromZero().Padded();
    EXPECT_LE(load.low, 0.0);
    EXPECT_GE(load.high, 36.01);
    EXPECT_LT(0.02 / (load.high - load.low) * 300, 1.0);
    // Negative values (a meter counting back) keep their own range.
    const Range back = Of({-2.0, -1.0}).FromZero();
    EXPECT_EQ(back.low, -2.0);
    EXPECT_EQ(back.high, -1.0);
    EXPECT_TRUE(Range().FromZero().Empty());
}

TEST(ChartScale, AFlatValueIsDrawnInTheMiddle) {
    const Range flat = Of({123.45, 123.45}).Padded();
    EXPECT_LT(flat.low, 123.45);
    EXPECT_GT(flat.high, 123.45);
    EXPECT_NEAR((flat.low + flat.high) / 2, 123.45, 1e-9);
}

}  // namespace
}  // namespace korvane::dialog::detail
