#include "codec/Module1.h"

#include <QtTest>

class TestCodec : public QObject
{
    Q_OBJECT
private slots:
    void crcCheckValue()
    {
        quint8 lo = 0, hi = 0;
        GetCRC(QByteArray("123456789"), 9, lo, hi);
        QCOMPARE(hi * 256 + lo, 0x4B37);
    }
};

QTEST_GUILESS_MAIN(TestCodec)
#include "tst_codec.moc"
