// Every test binary runs with a real QApplication on the offscreen platform, so that windows,
// timers and the serial port behave as in the programs without a display.
//
// And every test runs away from this machine's devices and the user's own port links: before
// the first test the process's device root (VELMOR_DEVICE_ROOT) is a folder that does not exist
// and its configuration (XDG_CONFIG_HOME) a folder of its own that holds nothing, so that a test,
// or a program it starts with this environment, that forgets its own port folder finds no port
// at all. Each test starts with the port map read afresh from these; a test that ends with the
// environment changed, or with the process's map on a device root that holds anything or on a
// port folder outside the test's own folders, fails.
#include "platform/serial/PortMap.h"
#include "platform/widgets/Application.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

class AwayFromTheMachinesDevices : public ::testing::EmptyTestEventListener {
public:
    AwayFromTheMachinesDevices(QString config, QString deviceRoot)
        : config_(std::move(config)), deviceRoot_(std::move(deviceRoot)) {
        install();
    }

private:
    void install() const {
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config_));
        qputenv("VELMOR_DEVICE_ROOT", QFile::encodeName(deviceRoot_));
        velmor::PortMap::ForgetCurrent();
    }

    void OnTestStart(const ::testing::TestInfo&) override { install(); }

    void OnTestEnd(const ::testing::TestInfo&) override {
        // Still this test's: a failure added here is its own, and printed with it.
        EXPECT_EQ(qEnvironmentVariable("XDG_CONFIG_HOME"), config_)
            << "the test changed XDG_CONFIG_HOME and left it so";
        EXPECT_EQ(qEnvironmentVariable("VELMOR_DEVICE_ROOT"), deviceRoot_)
            << "the test changed VELMOR_DEVICE_ROOT and left it so";
        const velmor::PortMap& map = velmor::PortMap::Current();
        const QDir root(map.DeviceRoot());
        EXPECT_TRUE(!root.exists() || root.isEmpty())
            << "the port map was left on the device root " << map.DeviceRoot().toStdString()
            << ", which holds devices";
        const QString folder = map.PortFolder();
        EXPECT_TRUE(folder.isEmpty() || !QFileInfo::exists(folder) ||
                    folder.startsWith(config_ + QLatin1Char('/')))
            << "the port map was left on the port folder " << folder.toStdString()
            << ", which is not the test's own";
        install();
    }

    QString config_;
    QString deviceRoot_;
};

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    QTemporaryDir places(QDir::tempPath() + QStringLiteral("/velmor-test-XXXXXX")); // TMPDIR's
    if (!places.isValid()) {
        std::fprintf(stderr, "cannot make a temporary folder: %s\n",
                     places.errorString().toLocal8Bit().constData());
        return 1;
    }
    const QString config = places.path() + QStringLiteral("/config");
    QDir().mkpath(config);
    // Appended after gtest's printer: its end of a test comes first, before the test is printed.
    auto* away =
        new AwayFromTheMachinesDevices(config, places.path() + QStringLiteral("/no-devices"));
    ::testing::UnitTest::GetInstance()->listeners().Append(away);
    velmor::Application app(argc, argv); // as the programs start
    return RUN_ALL_TESTS();
}
