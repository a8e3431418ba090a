#include "BTMSSchematic.h"

#include "BTMSSchematicReadouts.h"
#include "GlobalSignals.h"
#include "GlobalVariables.h"
#include "Log.h"
#include "ProgramPaths.h"

#include <QLabel>
#include <QSvgRenderer>
#include <QVBoxLayout>

BTMSSchematic::BTMSSchematic(QWidget* parent)
    : BTMSSchematic(BTMS_IMG_ICON(), parent)
{
}

BTMSSchematic::BTMSSchematic(
    const QString& path, QWidget* parent, std::function<bool()> quandraDetected, bool connectHub)
    : QSvgWidget(parent)
    , SCHEMATIC_PATH(path)
    , m_readouts(new BTMSSchematicReadouts(parser, std::move(quandraDetected), this))
    , note_label(new QLabel(this))
{
    setObjectName(QStringLiteral("BTMSSchematic"));
    setMinimumHeight(kMinimumHeight);
    renderer()->setAspectRatioMode(Qt::KeepAspectRatio);

    // The note sits at the top of the schematic, as plain text.
    note_label->setObjectName(QStringLiteral("BTMSSchematicNote"));
    note_label->setTextFormat(Qt::PlainText);
    note_label->setWordWrap(true);
    note_label->setAlignment(Qt::AlignCenter);
    note_label->setStyleSheet(QStringLiteral("QLabel { background: #fff4ce; color: #5c3c00; padding: 6px; "
                                             "border: 1px solid #d6b656; }"));
    note_label->hide();
    auto* column = new QVBoxLayout(this);
    column->addWidget(note_label, 0, Qt::AlignTop);
    column->addStretch(1);

    // The file is parsed before anything renders it; the widget only ever
    // shows renderings of the parsed tree.
    if (!parser.load(SCHEMATIC_PATH)) {
        Log::error(QStringLiteral("BTMS schematic unavailable: ") + parser.error());
        showNote(QStringLiteral("BTMS schematic unavailable. ") + parser.error());
    }

    if (connectHub) {
        GlobalSignalsContainer& hub = GlobalSignals();
        m_readouts->connectHub(hub);
        connect(&hub.BTMS, &BTMSSignalsContainer::changeSVGSize, this, &BTMSSchematic::changeSVGSize);
    }

    setSVGToDefaults();
}

BTMSSchematic::~BTMSSchematic() = default;

bool BTMSSchematic::zjx_58rm0284() const
{
    return m_readouts->zjx_58rm0284;
}

void BTMSSchematic::showNote(const QString& text)
{
    m_note = text;
    note_label->setText(text);
    note_label->setVisible(!text.isEmpty());
}

void BTMSSchematic::setSVGToDefaults()
{
    m_readouts->applyStartState();
    reloadSVG();

    QString why;
    write_result = parser.writeBack(SCHEMATIC_PATH, &why);
    switch (write_result) {
    case BTMSSchematicDocument::WriteResult::Written:
        Log::info(QStringLiteral("BTMS schematic written back: ") + SCHEMATIC_PATH);
        break;
    case BTMSSchematicDocument::WriteResult::Failed:
        Log::error(QStringLiteral("Failed to write the BTMS schematic ") + SCHEMATIC_PATH
            + QStringLiteral(": ") + why);
        showNote(QStringLiteral("The BTMS schematic file could not be saved (") + why
            + QStringLiteral("); the old file stays."));
        break;
    case BTMSSchematicDocument::WriteResult::Unchanged:
    case BTMSSchematicDocument::WriteResult::NotLoaded:
        break;
    }

    // Until the first render on the BTMS page the widget shows the tree as
    // written at start.
    renderTree();
}

bool BTMSSchematic::renderTree()
{
    const QByteArray bytes = parser.serialize();
    // An unchanged tree gives the picture already shown: no parse, no repaint.
    if (bytes == last_good)
        return true;
    if (!renderer()->load(bytes)) {
        Log::error(QStringLiteral("While loading BTMS SVG: the renderer refused the drawing"));
        // The render is skipped: the last good picture stays.
        if (!last_good.isEmpty())
            renderer()->load(last_good);
        renderer()->setAspectRatioMode(Qt::KeepAspectRatio);
        return false;
    }
    last_good = bytes;
    renderer()->setAspectRatioMode(Qt::KeepAspectRatio);
    update();
    return true;
}

void BTMSSchematic::reloadSVG()
{
    if (!View::pageIs(QStringLiteral("btms")))
        return;
    renderTree();
}

void BTMSSchematic::changeSVGSize()
{
    const QWidget* page = parentWidget();
    if (!page)
        return;
    parser.setSVGAttribute(
        QStringLiteral("body_1"), QString::number(int(page->width() / 1.5)), QStringLiteral("width"));
    parser.setSVGAttribute(
        QStringLiteral("body_1"), QString::number(int(page->height() / 1.5)), QStringLiteral("height"));
}
