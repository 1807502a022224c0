#include "app/ModOpenFile.h"

#include <QDesktopServices>
#include <QUrl>

namespace {
UrlOpener &urlOpener()
{
    static UrlOpener opener;
    return opener;
}
} // namespace

bool IsWebAddress(const QString &target)
{
    const QUrl url(target, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme();
    return scheme.compare(QLatin1String("http"), Qt::CaseInsensitive) == 0
        || scheme.compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
}

void OpenUrl(const QString &target, const QString &directory, int showCommand)
{
    if (!IsWebAddress(target))
        return;
    if (const UrlOpener &opener = urlOpener()) {
        opener(target, directory, showCommand);
        return;
    }
    // The desktop has no working folder or show state for a browser; the attempt is all.
    QDesktopServices::openUrl(QUrl(target, QUrl::StrictMode));
}

void SetUrlOpener(UrlOpener opener)
{
    urlOpener() = std::move(opener);
}
