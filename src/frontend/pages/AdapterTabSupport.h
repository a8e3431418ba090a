#pragma once

// What the three tabs of the adapter window share: the two uses, the saved
// adapter type of a use, display texts from drivers, the fonts of the tab
// rows, and the report of a settings file that could not be written.

#include <QMetaObject>
#include <QString>
#include <QStringList>

class QFont;
class QWidget;
class UDSConfigSettings;

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QVBoxLayout;
class QWidget;

namespace AdapterTab {

// The uses of the adapter window, also the key names of [Adapter_Type].
inline const QString MAIN = QStringLiteral("main");
inline const QString GENERATOR = QStringLiteral("generator");

inline bool isGenerator(const QString& use)
{
    return use == GENERATOR;
}

// [Adapter_Type] main or [Adapter_Type] generator.
QString savedAdapterType(const UDSConfigSettings& settings, const QString& use);
// Stores (and saves at once) the adapter type of the use.
void setSavedAdapterType(UDSConfigSettings& settings, const QString& use, const QString& type);

// A text from a driver INI file or from a driver library, fit for a list
// row: DisplayText::plain (control characters removed), blanks at both ends
// dropped.
QString displayText(const QString& text);

// A copy of `base` at `pointSize` points.
QFont sized(const QFont& base, int pointSize);

// Point sizes of the tabs' captions and lists, and the captions' width.
constexpr int kLabelPt = 14;
constexpr int kListPt = 12;
constexpr int kLabelMinWidth = 80;

// One row of a tab: a caption in `owner` and its list, at least `minWidth`
// wide (and at most `maxWidth` when that is above 0).
void addListRow(QWidget* owner, QVBoxLayout* layout, const QString& caption, QComboBox* list, int minWidth,
                int maxWidth = 0);

// The foot of a tab: the auto-connect check box, then OK and Cancel.
void addAutoConnectAndButtons(QWidget* owner, QVBoxLayout* layout, QCheckBox** autoConnect,
                              QDialogButtonBox** buttons);

// Collects the failed writes of the settings file while it lives (the
// store's own saves and those reported to `add`); at the end it logs them
// and shows them to the user in a box beside `parent`. The old file stays.
class SaveReport {
public:
    SaveReport(UDSConfigSettings& settings, QWidget* parent);
    ~SaveReport();
    SaveReport(const SaveReport&) = delete;
    SaveReport& operator=(const SaveReport&) = delete;

    void add(const QString& error);

private:
    UDSConfigSettings& m_settings;
    QWidget* m_parent;
    QStringList m_errors;
    QMetaObject::Connection m_connection;
};

} // namespace AdapterTab
