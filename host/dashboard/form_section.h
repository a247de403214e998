#pragma once
// One section of a grouped form: an optional small header above a rounded panel whose rows are
// separated by thin lines.

#include <QFrame>
#include <QWidget>

class QVBoxLayout;
class QLabel;

namespace orvane::dashboard {

class FormSection : public QWidget {
    Q_OBJECT
public:
    explicit FormSection(const QString& header = {}, QWidget* parent = nullptr);

    // Adds a row to the panel, with a separator before it unless it is the first.
    void addRow(QWidget* row);

private:
    QFrame* panel_;
    QVBoxLayout* rows_;
};

// A thin separator line in the separator colour.
QFrame* makeSeparator(Qt::Orientation orientation);

} // namespace orvane::dashboard
