#include "export/Reading.h"

#include "module/Map.h"

namespace exporter {

using namespace tq84;

ModuleFacts FactsOf(const Settings &s)
{
    ModuleFacts f;
    f.id = s.info.id;
    f.sensor = ChoiceWord(Field::Sensor, s.info.sensorIndex);
    f.baud = BaudText(s.info.baudIndex);
    // The module's own stop bits, 1.5 included, not what the line runs it with.
    f.format = QStringLiteral("8%1%2")
                   .arg(QLatin1Char(LineParity(s.info.parityIndex)))
                   .arg(ChoiceWord(Field::Stop, s.info.stopIndex));
    f.offsets = s.offsets;
    return f;
}

} // namespace exporter
