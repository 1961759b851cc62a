// Order checks against the reference service: the query, both reply grammars, and what may
// leave the machine as an original.
#include "fixtures/Fixtures.h"
#include "platform/Defaults.h"
#include "settings/Preferences.h"
#include "support/RefService.h"
#include "support/TestSupport.h"
#include "ui/StatusDisplay.h"
#include "upload/HttpHiResController.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace kivo;
using namespace kivo::test;

namespace {

class LineRecorder : public MaintenanceProgress {
public:
    void ibSetWindowTitle(const QString&) override {}
    void ibUpdateLine1TextField(const QString&, bool) override {}
    void ibUpdateLine2TextField(const QString& text, bool) override {
        std::lock_guard<std::mutex> g(lock);
        line2.append(text);
    }
    void ibUpdateProgressBar(const QString&) override {}
    void show() override {}
    void close() override {}

    QStringList lines() {
        std::lock_guard<std::mutex> g(lock);
        return line2;
    }

    std::mutex lock;
    QStringList line2;
};

QStringList fieldNames(const QVariantMap& record) {
    QStringList names;
    for (const QVariant& pair : record.value("fields").toList())
        names.append(pair.toList().value(0).toString());
    return names;
}

QString sha256(const QString& path) {
    return QString::fromLatin1(
        QCryptographicHash::hash(readFile(path), QCryptographicHash::Sha256).toHex());
}

class HiResTest : public SharedServiceTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(SharedServiceTest::SetUp());
        ASSERT_TRUE(service->clearOrders());
        ASSERT_TRUE(service->setOrderGrammar("auto"));
        folder = makeTempFolder("hires");
        store = std::make_unique<Defaults>(folder + "/settings.plist", -1);
        Preferences::useStore(store.get());
        store->setString(sPrefGlvURL, service->url());
        store->setString(sPrefCheckHiResOrderFuseAction, "orders.check");
        store->setString(sPrefUploadHiResOrderFuseAction, "orders.hiresupload");
        store->setInteger(sPrefSearchPathMethodTag, 1);
        controller.setProgressDelegate(&window);
        receivedBefore = service->receivedDirs().size();
        hiResBefore = hiResRequests();
    }
    void TearDown() override { Preferences::useStore(nullptr); }

    OrderCheckResult check() {
        return controller.doQueryAndUploadHiResWithInfo({QString("demo"), QString("secret")});
    }
    QStringList newlyReceived() const { return service->receivedDirs().mid(receivedBefore); }
    int hiResRequests() const {
        int n = 0;
        for (const QVariantMap& r : service->requests())
            n += r.value("kind").toString() == "hires";
        return n;
    }

    QString folder;
    std::unique_ptr<Defaults> store;
    LineRecorder window;
    HttpHiResController controller;
    qsizetype receivedBefore = 0;
    int hiResBefore = 0;
};

TEST_F(HiResTest, BothGrammarsFulfilOrdersInDocumentOrderWithTheirFieldsExactly) {
    const QString png = folder + "/Shoot One/IMG_0001.PNG";
    const QString jpeg = folder + "/Shoot One/IMG_0002.jpeg";
    ASSERT_TRUE(fixtures::writePng(png, {}));
    ASSERT_TRUE(fixtures::writeJpeg(jpeg, {}));
    // Escaped as the photo upload's localfilelocation may be.
    const QString escapedPng = QString(png).replace(" ", "%20");

    for (const char* fuseAction : {"orders.check", "Orders.V4Check"}) {
        SCOPED_TRACE(fuseAction);
        store->setString(sPrefCheckHiResOrderFuseAction, fuseAction);
        window.line2.clear();
        receivedBefore = service->receivedDirs().size();
        ASSERT_TRUE(service->addOrder({{"localfilelocation", escapedPng},
                                       {"orderid", "O-1"},
                                       {"imageid", "I-1"},
                                       {"pictureid", "P-1"}}));
        // Without pictureid in one grammar, without orderid in the other.
        QVariantMap second{{"localfilelocation", jpeg}, {"imageid", "I-2"}};
        second.insert(QString(fuseAction) == "orders.check" ? "orderid" : "pictureid", "X-2");
        ASSERT_TRUE(service->addOrder(second));

        const OrderCheckResult result = check();
        ASSERT_EQ(result.uploads.size(), 2u);
        const QStringList received = newlyReceived();
        ASSERT_EQ(received.size(), 2);
        const QVariantMap first = RefService::record(received[0]);
        const QVariantMap other = RefService::record(received[1]);
        EXPECT_EQ(fieldNames(first), QStringList({"fuseaction", "username", "password", "orderid",
                                                  "imageid", "pictureid"}));
        EXPECT_EQ(
            fieldNames(other),
            QString(fuseAction) == "orders.check"
                ? QStringList({"fuseaction", "username", "password", "orderid", "imageid"})
                : QStringList({"fuseaction", "username", "password", "imageid", "pictureid"}));
        EXPECT_EQ(first.value("fuseaction").toString(), "orders.hiresupload");
        const QVariantMap pngFile = first.value("files").toList().value(0).toMap();
        const QVariantMap jpegFile = other.value("files").toList().value(0).toMap();
        EXPECT_EQ(pngFile.value("filename").toString(), "IMG_0001.PNG");
        EXPECT_EQ(pngFile.value("contentType").toString(), "image/png");
        EXPECT_EQ(jpegFile.value("contentType").toString(), "image/jpeg");
        EXPECT_EQ(pngFile.value("sha256").toString(), sha256(png));
        EXPECT_EQ(jpegFile.value("sha256").toString(), sha256(jpeg));
        for (const QVariant& order : service->orders())
            EXPECT_EQ(order.toMap().value("state").toString(), "fulfilled");

        EXPECT_EQ(window.lines(),
                  QStringList({QString("Sending Query to %1").arg(fuseAction), "Found 2 Orders...",
                               "Looking for Hi Res Item: [" + png + "]",
                               "Uploading Hi Res Item: [" + png + "]",
                               "Looking for Hi Res Item: [" + jpeg + "]",
                               "Uploading Hi Res Item: [" + jpeg + "]"}));
        ASSERT_TRUE(service->clearOrders());
    }
}

TEST_F(HiResTest, NothingIsSentWithoutUsableOrdersOrSettings) {
    const QString photo = folder + "/IMG_0003.jpg";
    ASSERT_TRUE(fixtures::writeJpeg(photo, {}));

    // No orders: no upload, and line 2 keeps the query text.
    store->setString(sPrefCheckHiResOrderFuseAction, "orders.v4check");
    OrderCheckResult result = check();
    EXPECT_EQ(window.lines(), QStringList({"Sending Query to orders.v4check"}));

    // Orders without a location or an image id are skipped; a missing original is not found.
    ASSERT_TRUE(service->addOrder({{"orderid", "O-3"}, {"imageid", "I-3"}}));
    ASSERT_TRUE(service->addOrder({{"localfilelocation", photo}, {"orderid", "O-4"}}));
    ASSERT_TRUE(service->addOrder({{"localfilelocation", folder + "/gone.jpg"}, {"imageid", "5"}}));
    result = check();
    EXPECT_EQ(result.skipped, 2);
    EXPECT_EQ(result.notFound, 1);
    EXPECT_TRUE(result.uploads.empty());

    // A reply that is not XML: nothing processed, even with a usable order pending.
    ASSERT_TRUE(service->addOrder({{"localfilelocation", photo}, {"imageid", "I-6"}}));
    ASSERT_TRUE(service->setFault("body", {{"body", "<html>sign in"}, {"on", "query"}}));
    result = check();
    EXPECT_EQ(result.orders.outcome, OrderReply::Outcome::NotXml);
    EXPECT_TRUE(result.uploads.empty());

    // A missing setting sends no query at all.
    const qsizetype requests = service->requests().size();
    store->setString(sPrefCheckHiResOrderFuseAction, "");
    EXPECT_EQ(check().outcome, OrderCheckResult::Outcome::NotQueried);
    store->setString(sPrefCheckHiResOrderFuseAction, "orders.check");
    EXPECT_EQ(controller.doQueryAndUploadHiResWithInfo({QString("demo"), std::nullopt}).outcome,
              OrderCheckResult::Outcome::NotQueried);
    EXPECT_EQ(service->requests().size(), requests);
    EXPECT_EQ(hiResRequests(), hiResBefore);
    EXPECT_TRUE(newlyReceived().isEmpty());
}

TEST_F(HiResTest, OnlyARegularFileThatDecodesAsAnImageLeavesTheMachine) {
    using Outcome = HiResUploadResult::Outcome;
    const QString key = folder + "/.ssh/id_rsa";
    ASSERT_TRUE(QDir().mkpath(folder + "/.ssh"));
    ASSERT_TRUE(writeFile(key, "-----BEGIN OPENSSH PRIVATE KEY-----\nsecret\n"));
    const QString fifo = folder + "/pipe.jpg";
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString link = folder + "/link.jpg";
    ASSERT_TRUE(QFile::link(key, link));
    const QString movie = folder + "/IMG_0007.mov";
    ASSERT_TRUE(writeFile(movie, QByteArray(4096, 'm')));
    const QString cut = folder + "/IMG_0008.jpg";
    ASSERT_TRUE(fixtures::writeJpeg(cut, {}));
    ASSERT_TRUE(writeFile(cut, readFile(cut).chopped(200)));

    const std::pair<QString, Outcome> cases[] = {
        {key, Outcome::NotImage},    {"/etc/passwd", Outcome::NotImage},
        {fifo, Outcome::NotRegular}, {"/dev/zero", Outcome::NotRegular},
        {link, Outcome::NotRegular}, {movie, Outcome::NotImage},
        {cut, Outcome::NotImage},    {folder, Outcome::NotRegular},
    };
    std::atomic<bool> done{false};
    std::vector<Outcome> outcomes;
    std::thread worker([&] {
        for (const auto& [path, expected] : cases) {
            HiResUploadInfo info{"demo", "secret", path, "I-9", QString("O-9"), std::nullopt};
            outcomes.push_back(controller.doRunHttpUploaderHiResWithInfo(info).outcome);
        }
        done = true;
    });
    const bool finished = waitUntil([&] { return done.load(); }, 20000);
    if (!finished) // a blocked open of the FIFO: let it go so the test can end
        ::close(::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK));
    worker.join();
    ASSERT_TRUE(finished) << "a check blocked on one of the paths";
    ASSERT_EQ(outcomes.size(), std::size(cases));
    for (size_t i = 0; i < outcomes.size(); ++i)
        EXPECT_EQ(outcomes[i], cases[i].second) << cases[i].first.toStdString();
    EXPECT_EQ(hiResRequests(), hiResBefore);
    EXPECT_TRUE(newlyReceived().isEmpty());
}

TEST_F(HiResTest, AnOriginalChangedWhileItIsSentIsReported) {
    const QString photo = folder + "/IMG_0010.jpg";
    ASSERT_TRUE(fixtures::writeJpeg(photo, {}));
    ASSERT_TRUE(service->setFault("hang", {{"on", "hires"}}));
    HiResUploadResult result;
    std::thread worker([&] {
        result = controller.doRunHttpUploaderHiResWithInfo(
            {"demo", "secret", photo, "I-10", std::nullopt, std::nullopt});
    });
    const bool held = waitUntil([&] { return hiResRequests() > hiResBefore; }, 10000);
    {
        QFile file(photo); // written to in place while the service holds the upload
        EXPECT_TRUE(file.open(QIODevice::Append) && file.write("more") == 4);
    }
    EXPECT_TRUE(service->release());
    worker.join();
    ASSERT_TRUE(held);
    EXPECT_EQ(result.outcome, HiResUploadResult::Outcome::Sent);
    EXPECT_TRUE(result.changedWhileSending);
}

TEST(OrderCheckPeriod, MinutesBecomeSecondsWithAFloorAndADefault) {
    EXPECT_EQ(orderCheckPeriodSeconds(QVariant(15)), 900.0);
    EXPECT_EQ(orderCheckPeriodSeconds(QVariant(QString("2.5"))), 150.0);
    EXPECT_EQ(orderCheckPeriodSeconds(QVariant(0)), 10.0);
    EXPECT_EQ(orderCheckPeriodSeconds(QVariant(-3.0)), 10.0);
    EXPECT_EQ(orderCheckPeriodSeconds(QVariant()), 3600.0);
}

} // namespace
