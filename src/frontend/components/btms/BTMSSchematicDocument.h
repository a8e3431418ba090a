#pragma once

// The BTMS schematic's element tree: the drawing `img/BTMS.svg` parsed with
// pugixml, edited by id or by Inkscape label, serialised for the renderer and
// written back to its file. Qt Core and pugixml only; no widget.
//
// Loading is hardened and bounded: the file is read only up to
// `kMaxFileBytes`; a document type declaration with an internal subset (the
// only place entities can be declared) is refused, so no entity is ever
// declared, expanded or fetched; the tree is limited in elements and depth;
// and the drawing must hold every element of the schematic's contract. A
// drawing that fails any of this leaves the document empty (an `<svg/>`
// without content) with the reason in `error()`; edits on it do nothing and
// it is never written back.
//
// The serialised form has no XML declaration and is ASCII: every other
// character is a decimal character reference. Comments, processing
// instructions and the document type declaration are not kept; CDATA becomes
// plain text. Whitespace between elements stays as the file had it.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <pugixml.hpp>

#include <set>
#include <string>
#include <unordered_map>
#include <vector>

class BTMSSchematicDocument {
public:
    static constexpr qint64 kMaxFileBytes = 4 * 1024 * 1024;
    static constexpr int kMaxElements = 20000;
    static constexpr int kMaxDepth = 64;

    static constexpr const char* SVG_NS = "http://www.w3.org/2000/svg";
    static constexpr const char* XLINK_NS = "http://www.w3.org/1999/xlink";
    static constexpr const char* INKSCAPE_NS = "http://www.inkscape.org/namespaces/inkscape";
    static constexpr const char* SODIPODI_NS = "http://sodipodi.sourceforge.net/DTD/sodipodi-0.dtd";

    // Ids the drawing must hold (each at least once), and the one label.
    static const QStringList& contractIds();
    static const QString& contractLabel();

    // An empty document (not loaded).
    BTMSSchematicDocument();
    BTMSSchematicDocument(const BTMSSchematicDocument&) = delete;
    BTMSSchematicDocument& operator=(const BTMSSchematicDocument&) = delete;

    // Reads and parses the file. On failure the document is empty and
    // `error()` says why; returns whether the drawing was accepted.
    bool load(const QString& path);
    // The same for bytes already read (`source` names them in the error).
    bool loadBytes(const QByteArray& bytes, const QString& source);

    bool isLoaded() const { return loaded; }
    QString error() const { return m_error; }
    // The bytes the accepted file held.
    const QByteArray& originalBytes() const { return original; }

    // The whole tree in the form described above.
    QByteArray serialize() const;

    enum class WriteResult { Written, Unchanged, NotLoaded, Failed };
    // Replaces `path` atomically (AtomicFile) with the serialised tree, only when the
    // document was loaded and its serialisation differs from the bytes the
    // file held. On failure the old file stays and `error` says why.
    WriteResult writeBack(const QString& path, QString* error = nullptr) const;

    // Elements below the root whose `id` equals `id` (case-sensitive).
    const std::vector<pugi::xml_node>& getSVGElements(const QString& id) const;
    // Elements below the root whose `inkscape:label` is "#" + `label`.
    const std::vector<pugi::xml_node>& getSVGElementsByLabel(const QString& label) const;

    // On each element with the id: its own text (ahead of its first child)
    // becomes `text`, `fill` becomes `colour`, and the own text of every
    // direct `tspan` child is emptied.
    void setLabel(const QString& id, const QString& text, const QString& colour = QStringLiteral("#000000"));
    // On each element with the id, `attribute` becomes `value`.
    void setSVGAttribute(
        const QString& id, const QString& value, const QString& attribute = QStringLiteral("stroke"));
    void setStrokeColor(const QString& id, const QString& colour)
    {
        setSVGAttribute(id, colour, QStringLiteral("stroke"));
    }
    void setSVGFillColor(const QString& id, const QString& colour)
    {
        setSVGAttribute(id, colour, QStringLiteral("fill"));
    }
    // On each element carrying the label, `attribute` becomes `value`.
    void setSVGAttributeByLabel(const QString& label, const QString& value, const QString& attribute);

    // The own text of an element: the text ahead of its first child element.
    static QString ownText(const pugi::xml_node& element);
    // The value of `attribute` on the first element with the id; empty when
    // either is missing.
    QString attribute(const QString& id, const QString& attribute) const;

    const pugi::xml_document& xml() const { return doc; }

    // Ids and labels that an edit or a lookup asked for and the drawing does
    // not hold (edits on them do nothing, silently).
    const std::set<QString>& missedLookups() const { return missed; }

    // The elements whose own text, `tspan` texts or attributes an edit has
    // changed since the last call (an edit that writes the value already
    // there changes nothing); each element once. A render takes them.
    std::vector<pugi::xml_node> takeChanged();
    // Marks elements as changed again (a render that was refused).
    void markChanged(const std::vector<pugi::xml_node>& elements);

private:
    void clear(const QString& why);
    bool accept(const QString& source);
    void setAttributeOn(
        pugi::xml_node element, const std::string& name, const std::string& value, const QString& what);
    void noteChanged(pugi::xml_node element);

    pugi::xml_document doc;
    bool loaded = false;
    QString m_error;
    QByteArray original;
    mutable std::set<QString> missed;
    std::unordered_map<std::string, std::vector<pugi::xml_node>> byId;
    std::unordered_map<std::string, std::vector<pugi::xml_node>> byLabel;
    std::vector<pugi::xml_node> changed;
    std::set<pugi::xml_node> changedSet;
};
