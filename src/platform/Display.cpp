/*
 * Catches Qt's messages while the application is being built, so that a missing display server
 * ends the program with one plain line. The guard's constructor installs keep() as the message
 * handler, which stores messages in the state that guard points to; a fatal one either ends the
 * process or has them all replayed. started(), which the destructor runs too, puts the former
 * handler back and replays what was kept.
 */
#include "platform/Display.h"

#include <QByteArray>
#include <QList>
#include <QStringList>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

// Owns copies of the context's strings, since QMessageLogContext holds bare pointers that need not
// last beyond the handler's call.
struct Kept
{
    QtMsgType type;
    QByteArray category, file, function;
    int line;
    QString text;
};

// One guard at a time, on the main thread, before any other thread exists.
struct GuardState
{
    const char *program = nullptr;
    const char *hint = nullptr;
    QtMessageHandler previous = nullptr;
    QList<Kept> kept;
    bool serverMissing = false;
};
GuardState *guard = nullptr;

void passOn(const QList<Kept> &messages, QtMessageHandler to)
{
    for (const Kept &m : messages) {
        const QMessageLogContext context(m.file.constData(), m.line, m.function.constData(),
                                         m.category.constData());
        to(m.type, context, m.text);
    }
}

QString setVariables()
{
    QStringList set;
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY"})
        if (!qEnvironmentVariableIsEmpty(name))
            set << QStringLiteral("%1=%2").arg(QLatin1String(name), qEnvironmentVariable(name));
    return set.join(QStringLiteral(" or "));
}

void keep(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    const QByteArray category(context.category ? context.category : "");
    // The platform plugins' words for a server that is not there.
    if (category == "qt.qpa.xcb" && text.contains(QLatin1String("could not connect to display")))
        guard->serverMissing = true;
    if (category.startsWith("qt.qpa.wayland") && text.contains(QLatin1String("wl_display")))
        guard->serverMissing = true;
    // A missing server alone does not end the process: Qt may go on to another platform, and a
    // fatal message is what shows that it gave up.
    if (type == QtFatalMsg && guard->serverMissing) {
        NoDisplay(guard->program, guard->hint,
                  QStringLiteral("no display server answers at %1").arg(setVariables()));
        // Mid-construction of the application: nothing of it may run down.
        std::_Exit(1);
    }
    guard->kept.append({type, category, QByteArray(context.file), QByteArray(context.function), context.line, text});
    if (type == QtFatalMsg) {
        const QtMessageHandler previous = guard->previous;
        // The former handler goes back first, or a message logged during the replay would enter
        // keep() and grow the list being walked.
        qInstallMessageHandler(previous);
        passOn(guard->kept, previous); // the last one aborts
    }
}

} // namespace

bool DisplayUnset(int argc, const char *const *argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
            return false;
    // A variable set to an empty text counts as unset.
    return qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
           qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

int NoDisplay(const char *program, const char *hint, const QString &why)
{
    const QString reason = why.isEmpty() ? QStringLiteral("neither DISPLAY nor WAYLAND_DISPLAY is set") : why;
    std::fprintf(stderr, "%s: no display: %s; %s\n", program, qPrintable(reason), hint);
    std::fflush(stderr);
    return 1;
}

DisplayStartGuard::DisplayStartGuard(const char *program, const char *hint)
{
    Q_ASSERT(!guard);
    // Set before the handler is installed, as keep() uses guard unchecked. The two texts are held
    // as pointers and must outlive the guard.
    guard = new GuardState{program, hint, nullptr, {}, false};
    guard->previous = qInstallMessageHandler(keep);
}

DisplayStartGuard::~DisplayStartGuard()
{
    started();
}

void DisplayStartGuard::started()
{
    // The destructor comes here again after an explicit started() and then finds nothing to do.
    if (!guard)
        return;
    GuardState *state = guard;
    qInstallMessageHandler(state->previous);
    guard = nullptr;
    passOn(state->kept, state->previous);
    delete state;
}
