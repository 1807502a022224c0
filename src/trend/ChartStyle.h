#pragma once
// What the chart's own items draw with, shared between them.

#include <QColor>

namespace trend
{

inline constexpr double PenWidth = 2.0;
inline const QColor NoAnswerShade(0, 0, 0, 36);
inline const QColor StripShade(0, 0, 0, 10);
inline const QColor BreakColour(0, 0, 0, 110);

} // namespace trend
