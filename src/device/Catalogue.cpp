#include "device/Catalogue.h"

#include "codec/Module1.h"
#include "codec/Numbers.h"

#include <QHash>
#include <QCoreApplication>

namespace {

const char *const kAllCH = "CH1 CH2 CH3 CH4 CH5 CH6 CH7 CH8";
const char *const kAllJust = "just1 just2 just3 just4 just5 just6 just7 just8";

using D = RequestData;

// control, code, station 0, body, data, channel, blanks, list position, clears, selection check
const CatalogueEntry kCatalogue[] = {
    {"Command8",  2,  false, " 03 00 28 00 01", D::None, 0, "CH1", nullptr, nullptr, false},
    {"Command9",  3,  false, " 03 00 29 00 01", D::None, 0, "CH2", nullptr, nullptr, false},
    {"Command10", 4,  false, " 03 00 2A 00 01", D::None, 0, "CH3", nullptr, nullptr, false},
    {"Command11", 5,  false, " 03 00 2B 00 01", D::None, 0, "CH4", nullptr, nullptr, false},
    {"Command31", 11, false, " 03 00 2C 00 01", D::None, 0, "CH5", nullptr, nullptr, false},
    {"Command30", 12, false, " 03 00 2D 00 01", D::None, 0, "CH6", nullptr, nullptr, false},
    {"Command29", 13, false, " 03 00 2E 00 01", D::None, 0, "CH7", nullptr, nullptr, false},
    {"Command28", 14, false, " 03 00 2F 00 01", D::None, 0, "CH8", nullptr, nullptr, false},
    {"Command12", 6,  true,  " 03 00 28 00 08", D::None, 0, kAllCH, nullptr, nullptr, false},

    {"Command2",  31, false, " 03 01 F4 00 01", D::None, 0, "just1", nullptr, nullptr, false},
    {"Command14", 32, false, " 03 01 F5 00 01", D::None, 0, "just2", nullptr, nullptr, false},
    {"Command16", 33, false, " 03 01 F6 00 01", D::None, 0, "just3", nullptr, nullptr, false},
    {"Command18", 34, true,  " 03 01 F7 00 01", D::None, 0, "just4", nullptr, nullptr, false},
    {"Command39", 35, false, " 03 01 F8 00 01", D::None, 0, "just5", nullptr, nullptr, false},
    {"Command36", 36, false, " 03 01 F9 00 01", D::None, 0, "just6", nullptr, nullptr, false},
    {"Command34", 37, false, " 03 01 Fa 00 01", D::None, 0, "just7", nullptr, nullptr, false},
    {"Command32", 38, false, " 03 01 Fb 00 01", D::None, 0, "just8", nullptr, nullptr, false},
    {"Command22", 39, false, " 03 01 F4 00 08", D::None, 0, kAllJust, nullptr, nullptr, false},

    {"Command3",  0, false, " 06 01 F4", D::Offset, 1, "", nullptr, nullptr, false},
    {"Command13", 0, false, " 06 01 F5", D::Offset, 2, "", nullptr, nullptr, false},
    {"Command15", 0, false, " 06 01 F6", D::Offset, 3, "", nullptr, nullptr, false},
    {"Command17", 0, false, " 06 01 F7", D::Offset, 4, "", nullptr, nullptr, false},
    {"Command38", 0, false, " 06 01 F8", D::Offset, 5, "", nullptr, nullptr, false},
    {"Command37", 0, false, " 06 01 F9", D::Offset, 6, "", nullptr, nullptr, false},
    {"Command35", 0, false, " 06 01 Fa", D::Offset, 7, "", nullptr, nullptr, false},
    {"Command33", 0, false, " 06 01 Fb", D::Offset, 8, "", nullptr, nullptr, false},
    {"Command19", 0, false, " 10 01 F4 00 08 10", D::AllOffsets, 0, "", nullptr, nullptr, false},
    {"Command24", std::nullopt, false, "", D::ResetOffsets, 0, "", nullptr, nullptr, false},

    {"Command20", 9,  false, " 03 00 1E 00 01", D::None, 0, "fhGPRSaddr", nullptr, nullptr, false},
    {"Command21", 0,  false, " 06 00 1E", D::StationValue, 0, "", nullptr, nullptr, false},
    {"Command7",  10, false, " 03 00 1F 00 01", D::None, 0, "", nullptr, nullptr, false},
    {"Command6",  0,  false, " 06 00 1F 00", D::ListIndex, 0, "", &RequestInputs::btIndex, nullptr, true},
    {"Command65", 50, false, " 03 00 22 00 01", D::None, 0, "", nullptr, "usart_stop", false},
    {"Command64", 0,  false, " 06 00 22 00", D::ListIndex, 0, "", &RequestInputs::stopIndex, nullptr, true},
    {"Command57", 51, false, " 03 00 23 00 01", D::None, 0, "", nullptr, "usart_PS", false},
    {"Command60", 0,  false, " 06 00 23 00", D::ListIndex, 0, "", &RequestInputs::parityIndex, nullptr, true},
    {"Command58", 15, false, " 03 00 21 00 01", D::None, 0, "random_ID", nullptr, nullptr, false},
    {"Command59", 0,  false, " 06 00 25 55 AA", D::None, 0, "", nullptr, nullptr, false},
    {"Command27", 20, false, " 03 02 58 00 01", D::None, 0, "", nullptr, nullptr, false},
    // Checked like the other list writes: unchecked it wrote 0x00FF as a sensor type.
    {"Command26", 0,  false, " 06 02 58 00", D::ListIndex, 0, "", &RequestInputs::sensorIndex, nullptr, true},
};

QString hiLo(int v)
{
    return ByteText((v & 0xFF00) / 256) + QLatin1Char(' ') + ByteText(v & 0xFF);
}

RequestPlan refuse(const QString &message)
{
    RequestPlan plan;
    plan.error = message;
    return plan;
}

QString offsetError(int channel)
{
    return QCoreApplication::translate("Catalogue", "通道%1的偏移值无效").arg(channel);
}

} // namespace

std::span<const CatalogueEntry> Catalogue()
{
    return kCatalogue;
}

const CatalogueEntry *FindCatalogueEntry(const QString &controlName)
{
    for (const CatalogueEntry &e : kCatalogue)
        if (controlName == QLatin1StringView(e.control))
            return &e;
    return nullptr;
}

QString ByteText(int n)
{
    return QStringLiteral("%1").arg(n & 0xFF, 2, 16, QLatin1Char('0')).toUpper();
}

int RegistersRead(int code)
{
    static const QHash<int, int> counts = [] {
        QHash<int, int> h;
        for (const CatalogueEntry &e : kCatalogue) {
            if (!e.code || *e.code == 0)
                continue;
            const auto bytes = GetByteArrForHexString(QString::fromLatin1(e.body));
            if (bytes && bytes->size() == 5 && static_cast<quint8>(bytes->at(0)) == 0x03)
                h.insert(*e.code, static_cast<quint8>(bytes->at(3)) * 256 + static_cast<quint8>(bytes->at(4)));
        }
        return h;
    }();
    return counts.value(code, 0);
}

RequestPlan BuildRequest(const QString &controlName, const RequestInputs &in)
{
    const CatalogueEntry *e = FindCatalogueEntry(controlName);
    if (!e)
        return refuse(QCoreApplication::translate("Catalogue", "未知的命令: %1").arg(controlName));

    if (e->data == RequestData::ResetOffsets) {
        RequestPlan plan;
        plan.ok = true;
        for (int ch = 1; ch <= 8; ++ch)
            plan.setTexts.append({QStringLiteral("just%1").arg(ch), QStringLiteral("0")});
        return plan;
    }

    // No run-time error is pending here, so its description is empty.
    if (e->selectionCheck && in.*e->listIndex < 0)
        return refuse(QCoreApplication::translate("Catalogue", "请先选择\r\n"));

    QString addr = QStringLiteral("00");
    if (!e->stationZero) {
        // 256 used to wrap to 00, a broadcast write.
        const auto a = ParseWholeNumber(in.slaveAddr, 0, 255);
        if (!a)
            return refuse(QCoreApplication::translate("Catalogue", "站地址必须是0到255的整数"));
        addr = ByteText(*a);
    }

    QString data;
    switch (e->data) {
    case RequestData::None:
    case RequestData::ResetOffsets:
        break;
    case RequestData::Offset: {
        const auto v = ParseTenths(in.offsets[e->channel - 1]);
        if (!v)
            return refuse(offsetError(e->channel));
        data = QLatin1Char(' ') + hiLo(*v);
        break;
    }
    case RequestData::AllOffsets:
        for (int ch = 1; ch <= 8; ++ch) {
            const auto v = ParseTenths(in.offsets[ch - 1]);
            if (!v)
                return refuse(offsetError(ch));
            data += QLatin1Char(' ') + hiLo(*v);
        }
        break;
    case RequestData::StationValue: {
        const auto a = ParseWholeNumber(in.gprsAddr, 0, 65535);
        if (!a)
            return refuse(QCoreApplication::translate("Catalogue", "设置的站地址必须是0到65535的整数"));
        data = QLatin1Char(' ') + ByteText(*a / 256) + QLatin1Char(' ') + ByteText(*a % 256);
        break;
    }
    case RequestData::ListIndex:
        data = QLatin1Char(' ') + ByteText(in.*e->listIndex);
        break;
    }

    RequestPlan plan;
    plan.ok = true;
    plan.code = e->code;
    const QString blanks = QString::fromLatin1(e->blanks);
    plan.blankFields = blanks.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (e->clears)
        plan.clearSelections.append(QString::fromLatin1(e->clears));
    plan.requestText = addr + QString::fromLatin1(e->body) + data;
    return plan;
}
