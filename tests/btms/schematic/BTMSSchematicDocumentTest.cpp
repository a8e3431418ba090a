// The drawing's contract, the document's lookups and edits, the write-back
// and the hardened loading.

#include "btms/BTMSSchematicDocument.h"
#include "BTMSSchematicTestSupport.h"
#include "btms/BTMSSchematicReadouts.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

namespace {

using Kinds = std::set<std::string>;
const Kinds kText = { "text" };
const Kinds kShape = { "path", "rect", "circle", "ellipse", "polygon", "polyline", "line" };
const Kinds kGroup = { "g" };
const Kinds kStop = { "stop" };

struct ContractRow {
    Kinds kinds;
    std::set<std::string> written; // attributes; "#text" for the element's text
};

// The contract table of the schematic: element kind and what the program
// writes, per id.
const std::map<std::string, ContractRow>& contract()
{
    static const std::map<std::string, ContractRow> rows = [] {
        std::map<std::string, ContractRow> m;
        auto add = [&](std::initializer_list<const char*> ids, const Kinds& k, std::set<std::string> w) {
            for (const char* id : ids)
                m[id] = ContractRow { k, w };
        };
        add({ "AmbientTempValueLabel", "DischargeTemperatureValue", "EvapTemperatureValue",
                "OutletTemperatureLabel", "DischargePressureValue", "EvapPressureValue",
                "CoolantLevelValueLabel", "CompressorCommandValue", "CompressorSpeedValue",
                "CompressorCurrentValue", "CompressorVoltageValue", "CompressorPowerValue",
                "HeaterVoltageValue", "HeaterPowerValue", "HeaterPowerCommandValue", "Pump1SpeedValue",
                "Pump1CommandValue", "Fan1SpeedValue", "Fan2SpeedValue", "Fan1OnOff-1", "Fan1OnOff-2",
                "Fan2OnOff-1", "Fan2OnOff-2", "HVILStatusValue", "HVILCurrentValue", "LPText", "HPText",
                "CoolantStatus", "BTMSMode", "BTMSState", "PowerEstimate", "CoolantStatus1", "BTMSMode1",
                "BTMSState1", "PowerEstimate1", "FaultCode1" },
            kText, { "#text", "fill" });
        add({ "InletTemperatureLabel", "ValvePositionValue", "Pump2SpeedValue", "Pump2CommandValue" }, kText,
            { "#text", "fill", "display" });
        add({ "HVILInStatus", "HVILOutStatus", "FaultCode" }, kText, { "#text", "fill", "fill-opacity" });
        add({ "HVILInLabel", "HVILOutLabel", "FaultCodeLabel" }, kText, { "fill-opacity" });
        add({ "LPColor", "HPColor" }, kShape, { "fill" });
        add({ "LPHPGroup", "H8RM0415InfoGroup", "58RM0284InfoGroup", "ValveGraphicGroup" }, kGroup,
            { "display" });
        add({ "CoolantLevelFill" }, { "rect" }, { "height", "y", "fill" });
        add({ "CompressorFill", "RADFill" }, kShape, { "fill" });
        add({ "CompressorStroke", "ChillerGraphic", "HeaterGraphic", "HVILSwitchClosed", "HVILSwitchOpen",
                "lineValveToChiller", "lineValveToHeater", "lineCompressorToCOND", "lineChillerToCOND",
                "lineChillerToCompressor", "lineCoolantInletToPump1", "linePump1ToCoolant", "path2039",
                "lineCoolantToValve", "linePump2ToCoolantOut", "path2047" },
            kShape, { "stroke" });
        add({ "stop4664", "stop4666", "stop1122", "stop1124" }, kStop, { "style" });
        add({ "lineValveToRAD", "lineRADToPump2", "lineChillerToPump2", "lineHeaterToPump2" }, kShape,
            { "stroke", "stroke-width" });
        add({ "RADGraphic" }, kShape, { "stroke-width" });
        add({ "RADLabel", "CoolantInMeasureLabel", "Pump2Label", "ValveLabel" }, kText, { "display" });
        add({ "CoolantInMeasureGraphic", "Pump2Graphic" }, Kinds { "g", "path", "circle", "rect" },
            { "display" });
        add({ "ValveCircleFill", "ValveCircleStroke", "ValveTriangleFill" }, kShape, { "display" });
        add({ "body_1" }, kShape, { "width", "height" });
        return m;
    }();
    return rows;
}
const std::set<std::string> kLabelWritten = { "stroke", "stroke-opacity" };

pugi::xml_node byId(const pugi::xml_node& root, const std::string& id)
{
    return root.find_node([&](const pugi::xml_node& n) { return id == n.attribute("id").value(); });
}

// The properties set in an element's style attribute.
std::set<std::string> styleProperties(const pugi::xml_node& n)
{
    std::set<std::string> props;
    const QString style = QString::fromUtf8(n.attribute("style").value());
    for (const QString& part : style.split(';', Qt::SkipEmptyParts)) {
        const QString name = part.section(':', 0, 0).trimmed();
        if (!name.isEmpty())
            props.insert(name.toStdString());
    }
    return props;
}

TEST(BTMSSchematicDrawing, HoldsEveryContractElementWithItsKind)
{
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(TARVIK_BTMS_SVG));
    const pugi::xml_node root = doc.document_element();
    EXPECT_STREQ(root.name(), "svg");
    EXPECT_STREQ(root.attribute("xmlns").value(), BTMSSchematicDocument::SVG_NS);
    EXPECT_STREQ(root.attribute("xmlns:inkscape").value(), BTMSSchematicDocument::INKSCAPE_NS);
    EXPECT_STREQ(root.attribute("xmlns:sodipodi").value(), BTMSSchematicDocument::SODIPODI_NS);
    EXPECT_STREQ(root.attribute("xmlns:xlink").value(), BTMSSchematicDocument::XLINK_NS);

    // The document's own list of required ids is the contract's.
    std::set<std::string> required;
    for (const QString& id : BTMSSchematicDocument::contractIds())
        required.insert(id.toStdString());
    std::set<std::string> table;
    for (const auto& [id, row] : contract())
        table.insert(id);
    EXPECT_EQ(required, table);

    for (const auto& [id, row] : contract()) {
        SCOPED_TRACE(id);
        const pugi::xml_node n = byId(root, id);
        ASSERT_TRUE(n) << "missing";
        EXPECT_TRUE(row.kinds.count(n.name())) << "kind " << n.name();
        // A written property must not also stand in the style, which would win.
        const std::set<std::string> style = styleProperties(n);
        for (const std::string& a : row.written) {
            if (a != "#text" && a != "style") {
                EXPECT_FALSE(style.count(a)) << a << " set in the style";
            }
        }
    }
    int labelled = 0;
    for (const pugi::xpath_node& x : doc.select_nodes("//*[@inkscape:label='#QuandraPath']")) {
        ++labelled;
        EXPECT_STREQ(x.node().name(), "path");
        const std::set<std::string> style = styleProperties(x.node());
        EXPECT_FALSE(style.count("stroke") || style.count("stroke-opacity"));
    }
    EXPECT_GE(labelled, 1);

    // The chiller and heater are filled by gradients whose stops (directly or
    // through the gradient they link to) are the contract's.
    const std::pair<const char*, std::pair<const char*, const char*>> filled[]
        = { { "ChillerGraphic", { "stop4664", "stop4666" } },
              { "HeaterGraphic", { "stop1122", "stop1124" } } };
    for (const auto& [id, stops] : filled) {
        SCOPED_TRACE(id);
        const QString fill = QString::fromUtf8(byId(root, id).attribute("fill").value());
        const QRegularExpressionMatch m = QRegularExpression("^url\\(#([^)]+)\\)$").match(fill);
        ASSERT_TRUE(m.hasMatch()) << fill.toStdString();
        pugi::xml_node gradient = byId(root, m.captured(1).toStdString());
        for (int hops = 0; gradient && !gradient.child("stop") && hops < 4; ++hops)
            gradient = byId(root, std::string(gradient.attribute("xlink:href").value()).substr(1));
        ASSERT_TRUE(gradient);
        std::vector<std::string> ids;
        for (const pugi::xml_node& s : gradient.children("stop"))
            ids.push_back(s.attribute("id").value());
        EXPECT_EQ(ids, (std::vector<std::string> { stops.first, stops.second }));
    }
    // No document type declaration, no entities, ASCII only.
    const QByteArray bytes = testsupport::readFile(TARVIK_BTMS_SVG);
    EXPECT_FALSE(bytes.contains("<!DOCTYPE"));
    EXPECT_FALSE(bytes.startsWith("<?xml"));
    for (char c : bytes)
        ASSERT_EQ(static_cast<unsigned char>(c) & 0x80, 0);
}

// Walks two trees of the same shape; reports every difference that the
// contract does not allow.
void compareTrees(const pugi::xml_node& a, const pugi::xml_node& b, const std::string& owner,
    std::vector<std::string>& faults, std::set<std::string>& written)
{
    pugi::xml_node ca = a.first_child();
    pugi::xml_node cb = b.first_child();
    // Texts: compare the concatenated character data per element.
    auto ownText = [](const pugi::xml_node& n) {
        std::string t;
        for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
            if (c.type() == pugi::node_pcdata)
                t += c.value();
        return t;
    };
    if (a.type() == pugi::node_element) {
        const std::string id = a.attribute("id").value();
        const bool labelled = std::strcmp(a.attribute("inkscape:label").value(), "#QuandraPath") == 0;
        const auto row = contract().find(id);
        auto allowed = [&](const std::string& attr) {
            if (row != contract().end() && row->second.written.count(attr))
                return true;
            return labelled && kLabelWritten.count(attr) > 0;
        };
        if (std::strcmp(a.name(), b.name()) != 0)
            faults.push_back("element " + id + " renamed");
        std::map<std::string, std::string> attrsA, attrsB;
        for (const auto& x : a.attributes())
            attrsA[x.name()] = x.value();
        for (const auto& x : b.attributes())
            attrsB[x.name()] = x.value();
        for (const auto& [name, value] : attrsB) {
            const auto it = attrsA.find(name);
            if (it == attrsA.end() || it->second != value) {
                written.insert(id + "@" + name);
                if (!allowed(name))
                    faults.push_back(id + "@" + name + " = " + value);
            }
        }
        for (const auto& [name, value] : attrsA)
            if (!attrsB.count(name))
                faults.push_back(id + "@" + name + " removed");
        // A tspan may lose its text only inside a contract text element.
        const std::string textOwner = std::strcmp(a.name(), "tspan") == 0 ? owner : id;
        if (ownText(a) != ownText(b)) {
            const auto ownerRow = contract().find(textOwner);
            const bool ok = ownerRow != contract().end() && ownerRow->second.written.count("#text")
                && (std::strcmp(a.name(), "text") == 0 || ownText(b).empty());
            written.insert(textOwner + "#text");
            if (!ok)
                faults.push_back(textOwner + " text '" + ownText(b) + "'");
        }
        for (; ca || cb; ca = ca.next_sibling(), cb = cb.next_sibling()) {
            while (ca && ca.type() != pugi::node_element)
                ca = ca.next_sibling();
            while (cb && cb.type() != pugi::node_element)
                cb = cb.next_sibling();
            if (!ca || !cb) {
                if (ca || cb)
                    faults.push_back("children of " + id + " differ");
                break;
            }
            compareTrees(ca, cb, textOwner, faults, written);
        }
    }
}

TEST(BTMSSchematicDrawing, AFullSetOfUpdatesChangesOnlyTheContractsAttributesAndTexts)
{
    btmstest::DrawingCopy copy;
    BTMSSchematicDocument doc;
    ASSERT_TRUE(doc.load(copy.path)) << doc.error().toStdString();
    bool quandra = false;
    BTMSSchematicReadouts readouts(doc, [&] { return quandra; });
    btmstest::everySlot(readouts);
    quandra = true;
    readouts.switchSchematic();
    readouts.setPump1Speed(1500);
    readouts.setValvePosition(40);
    readouts.setCompressorPower(2);
    quandra = false;
    readouts.switchSchematic();
    readouts.setValvePosition(60);
    readouts.setPump1Speed(0);
    EXPECT_TRUE(doc.missedLookups().empty()) << doc.missedLookups().begin()->toStdString();

    pugi::xml_document original, updated;
    ASSERT_TRUE(original.load_file(TARVIK_BTMS_SVG));
    const QByteArray bytes = doc.serialize();
    ASSERT_TRUE(updated.load_buffer(bytes.constData(), size_t(bytes.size())));
    std::vector<std::string> faults;
    std::set<std::string> written;
    compareTrees(original.document_element(), updated.document_element(), "", faults, written);
    for (const std::string& f : faults)
        ADD_FAILURE() << f;
    // The run did reach the elements (a sample of each kind of write).
    for (const char* w :
        { "HVILStatusValue#text", "CoolantLevelFill@height", "stop4664@style", "pathQuandraValve@stroke",
            "LPColor@fill", "lineValveToRAD@stroke", "CoolantStatus#text", "58RM0284InfoGroup@display" })
        EXPECT_TRUE(written.count(w)) << w;
}

TEST(BTMSSchematicDrawing, TheCheckedInFileIsTheStartStateSoAStartWritesNothing)
{
    btmstest::DrawingCopy copy;
    BTMSSchematicDocument doc;
    ASSERT_TRUE(doc.load(copy.path));
    BTMSSchematicReadouts readouts(doc, [] { return false; });
    readouts.applyStartState();
    EXPECT_EQ(doc.serialize(), testsupport::readFile(TARVIK_BTMS_SVG));
    EXPECT_EQ(doc.writeBack(copy.path), BTMSSchematicDocument::WriteResult::Unchanged);
}

// ---- lookups and edits ----

const QByteArray kSmall
    = R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:inkscape="http://www.inkscape.org/namespaces/inkscape" id="root">
  <text id="twice" x="1" y="2">a<tspan id="t1">old line</tspan><tspan id="t2">second<tspan id="deep">x</tspan></tspan></text>
  <rect id="twice" width="3" />
  <path id="p" inkscape:label="#Lines" />
  <path id="q" inkscape:label="#Lines" stroke="#000000" />
  <path id="r" inkscape:label="Lines" />
</svg>)";

TEST(BTMSSchematicDocumentEdits, LookupsEditsAndTspans)
{
    // A copy of the drawing with a few test elements added before </svg>.
    QByteArray bytes = testsupport::readFile(TARVIK_BTMS_SVG);
    const int end = bytes.lastIndexOf("</svg>");
    const QByteArray body
        = kSmall.mid(kSmall.indexOf("<text"), kSmall.lastIndexOf("</svg>") - kSmall.indexOf("<text"));
    bytes.insert(end, body);
    BTMSSchematicDocument doc;
    ASSERT_TRUE(doc.loadBytes(bytes, "test")) << doc.error().toStdString();

    EXPECT_EQ(doc.getSVGElements("twice").size(), 2u);
    EXPECT_TRUE(doc.getSVGElements("root").empty()) << "the root is never matched";
    EXPECT_TRUE(doc.getSVGElements("svg8").empty());
    EXPECT_EQ(doc.getSVGElementsByLabel("Lines").size(), 2u) << "label needs the leading #";

    doc.setLabel("twice", "25.0\u00B0C", "#FF0000");
    const auto& both = doc.getSVGElements("twice");
    EXPECT_EQ(BTMSSchematicDocument::ownText(both[0]), QString("25.0\u00B0C"));
    EXPECT_STREQ(both[0].attribute("fill").value(), "#FF0000");
    EXPECT_STREQ(both[1].attribute("fill").value(), "#FF0000");
    EXPECT_STREQ(both[0].child("tspan").child_value(), "");
    EXPECT_TRUE(both[0].find_child_by_attribute("id", "t2").child("tspan")) << "the children stay";
    EXPECT_STREQ(both[0].find_child_by_attribute("id", "t2").child("tspan").child_value(), "x");

    doc.setSVGAttributeByLabel("Lines", "#00b050", "stroke");
    EXPECT_STREQ(doc.getSVGElements("p").front().attribute("stroke").value(), "#00b050");
    EXPECT_STREQ(doc.getSVGElements("q").front().attribute("stroke").value(), "#00b050");
    EXPECT_STREQ(doc.getSVGElements("r").front().attribute("stroke").value(), "");

    // An id the drawing lacks changes nothing.
    const QByteArray before = doc.serialize();
    doc.setLabel("NoSuchId", "x");
    doc.setSVGAttribute("NoSuchId", "1", "width");
    doc.setSVGAttributeByLabel("NoSuchLabel", "1", "stroke");
    EXPECT_EQ(doc.serialize(), before);

    // Serialised: ASCII with the degree sign as a reference, no declaration.
    EXPECT_TRUE(before.contains("25.0&#176;C"));
    EXPECT_FALSE(before.startsWith("<?xml"));
    EXPECT_TRUE(before.startsWith("<svg xmlns=\"http://www.w3.org/2000/svg\""));
}

TEST(BTMSSchematicDocumentEdits, CdataSectionsBecomeTextAndTheSerialisationLoadsToItself)
{
    // Sections, empty ones included, read as the text they hold; what is
    // written loads again to the same bytes (an empty section once left an
    // empty text node, written as a start and an end tag that load again as
    // an empty element).
    QByteArray bytes = testsupport::readFile(TARVIK_BTMS_SVG);
    bytes.insert(bytes.lastIndexOf("</svg>"),
        "<text id=\"empty\"><![CDATA[]]></text><text id=\"full\"><![CDATA[a<b]]></text>");
    BTMSSchematicDocument doc;
    ASSERT_TRUE(doc.loadBytes(bytes, "test")) << doc.error().toStdString();
    EXPECT_EQ(BTMSSchematicDocument::ownText(doc.getSVGElements("full").front()), QString("a<b"));
    const QByteArray written = doc.serialize();
    EXPECT_TRUE(written.contains("<text id=\"empty\"/>"));
    EXPECT_TRUE(written.contains("<text id=\"full\">a&lt;b</text>"));
    BTMSSchematicDocument again;
    ASSERT_TRUE(again.loadBytes(written, "written"));
    EXPECT_EQ(again.serialize(), written);
}

// ---- write-back ----

TEST(BTMSSchematicWriteBack, FirstStartOnANewDrawingWritesLaterStartsWriteTheSameBytes)
{
    btmstest::DrawingCopy copy;
    // A newly made drawing: other fan texts, a comment, a declaration and a
    // harmless document type declaration, non-ASCII text as UTF-8.
    QByteArray fresh = testsupport::readFile(copy.path);
    fresh.replace("id=\"Fan1SpeedValue\" x=\"905\" y=\"106\" font-size=\"12\" text-anchor=\"middle\" "
                  "fill=\"#000000\">---",
        "id=\"Fan1SpeedValue\" x=\"905\" y=\"106\" font-size=\"12\" text-anchor=\"middle\" "
        "fill=\"#000000\">25%");
    fresh.replace("---&#176;C",
        "---\xC2\xB0"
        "C");
    fresh.prepend(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" "
        "\"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">\n<!-- made by hand -->\n");
    ASSERT_TRUE(testsupport::writeFile(copy.path, fresh));

    // The first start reads the new drawing's fan speed text ("25%"), so
    // its fan status texts are empty; from the second start on the file
    // holds "---" and they read N/A, and every later start writes the same.
    const BTMSSchematicDocument::WriteResult expected[] = { BTMSSchematicDocument::WriteResult::Written,
        BTMSSchematicDocument::WriteResult::Written, BTMSSchematicDocument::WriteResult::Unchanged };
    QByteArray first, second;
    for (int start = 1; start <= 3; ++start) {
        SCOPED_TRACE(start);
        BTMSSchematicDocument doc;
        ASSERT_TRUE(doc.load(copy.path)) << doc.error().toStdString();
        BTMSSchematicReadouts readouts(doc, [] { return false; });
        readouts.applyStartState();
        QString why;
        EXPECT_EQ(doc.writeBack(copy.path, &why), expected[start - 1]) << why.toStdString();
        const QByteArray now = testsupport::readFile(copy.path);
        if (start == 1)
            first = now;
        if (start == 2)
            second = now;
        if (start == 3) {
            EXPECT_EQ(now, second);
        }
    }
    EXPECT_EQ(second, testsupport::readFile(TARVIK_BTMS_SVG)) << "the checked-in drawing is that state";
    EXPECT_FALSE(first.startsWith("<?xml"));
    EXPECT_FALSE(first.contains("<!DOCTYPE"));
    EXPECT_FALSE(first.contains("<!--"));
    EXPECT_TRUE(first.contains("---&#176;C"));
    pugi::xml_document written;
    ASSERT_TRUE(written.load_buffer(first.constData(), size_t(first.size())));
    EXPECT_STREQ(byId(written, "Fan1OnOff-1").child_value(), "");
    EXPECT_STREQ(byId(written, "Fan1SpeedValue").child_value(), "---");
    EXPECT_STREQ(byId(written, "H8RM0415InfoGroup").attribute("display").value(), "none");
}

TEST(BTMSSchematicWriteBack, AFailedWriteIsReportedAndLeavesWhatStandsThere)
{
    btmstest::DrawingCopy copy;
    QByteArray changed = testsupport::readFile(copy.path);
    changed.replace(">--- kW<", ">1.0 kW<");
    ASSERT_TRUE(testsupport::writeFile(copy.path, changed));
    BTMSSchematicDocument doc;
    ASSERT_TRUE(doc.load(copy.path));
    BTMSSchematicReadouts readouts(doc, [] { return false; });
    readouts.applyStartState();
    // A folder stands where the file should go: no file can replace it.
    const QString blocked = copy.dir.filePath("blocked.svg");
    ASSERT_TRUE(QDir().mkpath(blocked + "/inside"));
    QString why;
    EXPECT_EQ(doc.writeBack(blocked, &why), BTMSSchematicDocument::WriteResult::Failed);
    EXPECT_FALSE(why.isEmpty());
    EXPECT_TRUE(QFileInfo(blocked + "/inside").isDir());
    // A full disk: the old file stays whole.
    {
        testsupport::FileSizeLimit limit(4096);
        EXPECT_EQ(doc.writeBack(copy.path, &why), BTMSSchematicDocument::WriteResult::Failed);
    }
    EXPECT_EQ(testsupport::readFile(copy.path), changed);
    // The file itself is replaced as a whole when it can be.
    EXPECT_EQ(doc.writeBack(copy.path, &why), BTMSSchematicDocument::WriteResult::Written);
    EXPECT_EQ(testsupport::readFile(copy.path), doc.serialize());
}

// ---- hostile files ----

// pugixml's allocations, counted, to bound the memory a load takes.
std::atomic<long long> g_live { 0 };
std::atomic<long long> g_peak { 0 };
std::atomic<long long> g_allocations { 0 };
void* countingAlloc(size_t size)
{
    ++g_allocations;
    auto* p = static_cast<long long*>(std::malloc(size + sizeof(long long) * 2));
    if (!p)
        return nullptr;
    p[0] = static_cast<long long>(size);
    const long long now = g_live += static_cast<long long>(size);
    long long peak = g_peak;
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) { }
    return p + 2;
}
void countingFree(void* ptr)
{
    if (!ptr)
        return;
    auto* p = static_cast<long long*>(ptr) - 2;
    g_live -= p[0];
    std::free(p);
}

struct HostileCase {
    const char* name;
    std::function<QByteArray()> bytes;
    const char* reason; // a word of the note
};

QByteArray bomb()
{
    QByteArray b = "<?xml version=\"1.0\"?>\n<!DOCTYPE svg [\n<!ENTITY lol \"lol\">\n";
    for (int i = 1; i <= 9; ++i) {
        b += "<!ENTITY lol" + QByteArray::number(i) + " \"";
        for (int j = 0; j < 10; ++j)
            b += "&lol" + (i == 1 ? QByteArray() : QByteArray::number(i - 1)) + ";";
        b += "\">\n";
    }
    b += "]>\n<svg xmlns=\"http://www.w3.org/2000/svg\"><text "
         "id=\"AmbientTempValueLabel\">&lol9;</text></svg>\n";
    return b;
}

const std::vector<HostileCase>& hostileCases()
{
    static const std::vector<HostileCase> cases = {
        { "entity expansion bomb", bomb, "entities" },
        { "external entity",
            [] {
                return QByteArray(
                    "<?xml version=\"1.0\"?>\n<!DOCTYPE svg [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]>\n"
                    "<svg xmlns=\"http://www.w3.org/2000/svg\"><text id=\"LPText\">&xxe;</text></svg>");
            },
            "entities" },
        { "huge file",
            [] {
                QByteArray b = testsupport::readFile(TARVIK_BTMS_SVG);
                const int end = b.lastIndexOf("</svg>");
                QByteArray filler;
                filler.reserve(int(BTMSSchematicDocument::kMaxFileBytes) + 1024);
                while (filler.size() <= BTMSSchematicDocument::kMaxFileBytes)
                    filler += "<rect width=\"1\" height=\"1\" fill=\"#000000\" />\n";
                b.insert(end, filler);
                return b;
            },
            "too large" },
        { "truncated XML",
            [] {
                const QByteArray b = testsupport::readFile(TARVIK_BTMS_SVG);
                return b.left(b.size() / 2);
            },
            "well-formed" },
        { "no contract ids",
            [] {
                return QByteArray("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 10 10\">"
                                  "<rect id=\"other\" width=\"5\" height=\"5\" /></svg>");
            },
            "lacks" },
        { "deeply nested",
            [] {
                QByteArray b = "<svg xmlns=\"http://www.w3.org/2000/svg\">";
                for (int i = 0; i < 100000; ++i)
                    b += "<g>";
                for (int i = 0; i < 100000; ++i)
                    b += "</g>";
                return b + "</svg>";
            },
            "nested" },
        { "not an SVG drawing", [] { return QByteArray("<html><body>BTMS</body></html>"); }, "SVG" },
        // Its serialisation would write a character reference into the name.
        { "non-ASCII attribute name on the root",
            [] {
                QByteArray b = testsupport::readFile(TARVIK_BTMS_SVG);
                b.replace("<svg ",
                    "<svg sodip\xC3\xA9"
                    "di=\"x\" ");
                return b;
            },
            "not ASCII" },
        { "empty file", [] { return QByteArray(); }, "well-formed" },
    };
    return cases;
}

TEST(BTMSSchematicHostileFiles, GiveTheEmptySchematicWithANoteInBoundedTimeAndMemory)
{
    pugi::set_memory_management_functions(countingAlloc, countingFree);
    for (const HostileCase& c : hostileCases()) {
        SCOPED_TRACE(c.name);
        btmstest::DrawingCopy copy;
        const QByteArray bytes = c.bytes();
        ASSERT_TRUE(testsupport::writeFile(copy.path, bytes));

        g_peak = g_live.load();
        const long long before = g_live;
        const long long allocationsBefore = g_allocations;
        BTMSSchematicDocument doc;
        const bool loaded = doc.load(copy.path);
        EXPECT_FALSE(loaded);
        EXPECT_FALSE(doc.isLoaded());
        EXPECT_TRUE(doc.error().contains(c.reason)) << doc.error().toStdString();
        // At most a few times the file's own size (bounded by the file limit),
        // in a bounded number of pieces: the work of a load does not grow
        // with what the file asks for (entities, nesting) beyond its size.
        EXPECT_LT(g_peak - before, 64LL * 1024 * 1024);
        EXPECT_LT(g_allocations - allocationsBefore, 4096);
        EXPECT_EQ(doc.serialize(), QByteArray("<svg xmlns=\"http://www.w3.org/2000/svg\"/>"));

        // Edits do nothing, nothing is written back, the file stays.
        BTMSSchematicReadouts readouts(doc, [] { return false; });
        btmstest::everySlot(readouts);
        EXPECT_EQ(doc.writeBack(copy.path), BTMSSchematicDocument::WriteResult::NotLoaded);
        EXPECT_EQ(testsupport::readFile(copy.path), bytes);
    }
    pugi::set_memory_management_functions(std::malloc, std::free);
}

TEST(BTMSSchematicHostileFiles, AMissingFileSaysSo)
{
    QTemporaryDir dir;
    BTMSSchematicDocument doc;
    EXPECT_FALSE(doc.load(dir.filePath("BTMS.svg")));
    EXPECT_TRUE(doc.error().contains("missing"));
    EXPECT_EQ(doc.writeBack(dir.filePath("BTMS.svg")), BTMSSchematicDocument::WriteResult::NotLoaded);
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("BTMS.svg")));
}

} // namespace
