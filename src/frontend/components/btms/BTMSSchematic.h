#pragma once

// The BTMS page's live schematic: the drawing `img/BTMS.svg` held as an
// element tree (`parser`), edited by the readouts as values arrive and
// rendered from that tree by `reloadSVG` while the BTMS page is current.
//
// At construction the drawing is parsed (hardened, see
// BTMSSchematicDocument), the start state is applied and, only after a good
// parse and only when the content changed, the file is rewritten atomically.
// A drawing that is missing or refused leaves an empty schematic with a note
// saying why; every slot still works on the empty tree, so the page goes on.
//
// Painting is layered. The drawing without its live elements (the readout
// texts, indicators, bars, gradients and coloured lines that follow the
// values, together with any element drawn over one of them) is rendered once
// per size, device pixel ratio and static content into a cached image. The
// live elements are drawn over it in document order: shapes by the renderer
// of a small document that holds only them (with the definitions and the
// groups above them), texts from cached glyph outlines exactly as Qt Svg
// draws them. A render repaints only the rectangles of the elements that
// changed; a change to anything else (a layout, a group's visibility, the
// size of `body_1`) rebuilds the cached image.

#include "btms/BTMSSchematicDocument.h"

#include <QByteArray>
#include <QString>
#include <QSvgWidget>

#include <QRect>

#include <functional>
#include <memory>

class BTMSSchematicReadouts;
class QLabel;

class BTMSSchematic : public QSvgWidget {
    Q_OBJECT

public:
    static constexpr int kMinimumHeight = 700;
    // Period of the page's render timer (ms).
    static constexpr int kRenderPeriodMs = 100;

    // The drawing at BTMS_IMG_ICON, with the shared state's variant flag.
    explicit BTMSSchematic(QWidget* parent = nullptr);
    // The drawing at `path`; `quandraDetected` replaces the shared state's
    // flag (tests). With `connectHub` false no hub signal reaches it.
    BTMSSchematic(const QString& path, QWidget* parent, std::function<bool()> quandraDetected = {},
        bool connectHub = true);
    ~BTMSSchematic() override;

    const QString SCHEMATIC_PATH;
    BTMSSchematicDocument parser;

    BTMSSchematicReadouts& readouts() const { return *m_readouts; }
    // Whether the coach maker's information box has been shown.
    bool zjx_58rm0284() const;

    // Why the schematic is empty, or why the drawing could not be saved at
    // start; empty when all went well. Shown over the schematic.
    QString note() const { return m_note; }
    // The outcome of the write-back at start.
    BTMSSchematicDocument::WriteResult startWriteResult() const { return write_result; }

    // The editing operations of the tree (see BTMSSchematicDocument).
    void setLabel(const QString& id, const QString& text, const QString& colour = QStringLiteral("#000000"))
    {
        parser.setLabel(id, text, colour);
    }
    void setSVGAttribute(
        const QString& id, const QString& value, const QString& attribute = QStringLiteral("stroke"))
    {
        parser.setSVGAttribute(id, value, attribute);
    }
    void setStrokeColor(const QString& id, const QString& colour) { parser.setStrokeColor(id, colour); }
    void setSVGFillColor(const QString& id, const QString& colour) { parser.setSVGFillColor(id, colour); }
    void setSVGAttributeByLabel(const QString& label, const QString& value, const QString& attribute)
    {
        parser.setSVGAttributeByLabel(label, value, attribute);
    }

    // Renders the tree now, whatever the page (the render timer's slot is
    // `reloadSVG`, which renders only while the BTMS page is current). Only
    // what changed since the last render is repainted; an unchanged tree
    // repaints nothing. Returns false when the tree was refused (the picture
    // shown stays).
    bool renderTree();

    // The widget rectangle an element of the picture shown covers (empty
    // when it is not drawn live or not shown).
    QRect liveElementRect(const QString& id) const;
    // How often the cached image of the static drawing has been rendered.
    int staticLayerBuilds() const;

signals:
    // A render changed the picture; its repaint is scheduled.
    void pictureChanged();

public slots:
    // Renders the tree when the current page is "btms"; else nothing.
    void reloadSVG();
    // `body_1` takes the parent's width and height / 1.5 (whole numbers).
    void changeSVGSize();
    // The start state, a render, and the write-back to SCHEMATIC_PATH.
    void setSVGToDefaults();

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    struct Layers;
    void showNote(const QString& text);

    BTMSSchematicReadouts* m_readouts;
    QLabel* note_label;
    QString m_note;
    std::unique_ptr<Layers> layers;
    BTMSSchematicDocument::WriteResult write_result = BTMSSchematicDocument::WriteResult::NotLoaded;
};
