#pragma once
// Every text a window shows a person: its title and tooltips, captions,
// entries, headers and the boxes' contents. Header-only: the fixtures' library
// has no widgets; the windows' tests that include it do.

#include <QAbstractButton>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QTableWidget>
#include <QToolBar>

inline QStringList ShownTexts(const QWidget *top)
{
    QStringList out{top->windowTitle()};
    QList<const QWidget *> all{top};
    for (const QWidget *w : top->findChildren<QWidget *>())
        all << w;
    for (const QWidget *w : all) {
        out << w->toolTip();
        if (auto *b = qobject_cast<const QAbstractButton *>(w))
            out << b->text();
        if (auto *l = qobject_cast<const QLabel *>(w))
            out << l->text();
        if (auto *g = qobject_cast<const QGroupBox *>(w))
            out << g->title();
        if (auto *e = qobject_cast<const QLineEdit *>(w))
            out << e->text() << e->placeholderText();
        if (auto *t = qobject_cast<const QPlainTextEdit *>(w))
            out << t->toPlainText();
        if (auto *s = qobject_cast<const QAbstractSpinBox *>(w))
            out << s->specialValueText();
        if (auto *s = qobject_cast<const QSpinBox *>(w))
            out << s->suffix();
        if (auto *c = qobject_cast<const QComboBox *>(w)) {
            out << c->currentText() << c->placeholderText();
            for (int i = 0; i < c->count(); ++i)
                out << c->itemText(i);
        }
        if (auto *t = qobject_cast<const QTableWidget *>(w))
            for (int i = 0; i < t->columnCount(); ++i)
                if (t->horizontalHeaderItem(i))
                    out << t->horizontalHeaderItem(i)->text();
        if (auto *bar = qobject_cast<const QToolBar *>(w))
            out << bar->windowTitle();
    }
    return out;
}
