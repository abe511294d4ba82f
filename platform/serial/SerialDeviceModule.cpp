#include "platform/serial/SerialDeviceModule.h"

#include "platform/serial/SerialDevice.h"

#include <QString>

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <string>

namespace velmor {

namespace {

using Factory = SerialDevice* (*)(SerialDevice::Notifications*);

// The module's path beside the running program, or empty when the program's own is unknown.
std::string ModulePath() {
    char self[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return {};
    std::string folder(self, static_cast<std::size_t>(length));
    folder.erase(folder.rfind('/') + 1);
    return folder + "../lib/velmor/modules/" VELMOR_SERIAL_DEVICE_MODULE;
}

// The module's factory, loaded once for the process; nullptr with `why` set when it cannot be.
Factory LoadFactory(QString& why) {
    static Factory factory = nullptr;
    if (factory)
        return factory;
    const std::string path = ModulePath();
    if (path.empty()) {
        why = QStringLiteral("the serial-port module cannot be found: the program's own path is "
                             "unknown");
        return nullptr;
    }
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* error = ::dlerror();
        why = QStringLiteral("the serial-port module cannot be loaded: %1")
                  .arg(QString::fromLocal8Bit(error ? error : path.c_str()));
        return nullptr;
    }
    // The module stays loaded for the life of the process: its devices may live until exit.
    factory = reinterpret_cast<Factory>(
        ::dlsym(module, VELMOR_SERIAL_DEVICE_SYMBOL(VELMOR_SERIAL_DEVICE_FACTORY)));
    if (!factory) {
        why = QStringLiteral("the serial-port module %1 has no device in it")
                  .arg(QString::fromLocal8Bit(path.c_str()));
    }
    return factory;
}

class DeviceOnFirstOpen final : public SerialDevice {
public:
    explicit DeviceOnFirstOpen(Notifications notifications)
        : notifications_(std::move(notifications)) {}

    OpenResult Open(const QString& path, const LineSettings& line) override {
        if (!device_) {
            const Factory factory = LoadFactory(failure_);
            if (!factory)
                return OpenResult::CantOpen;
            // The device takes the notifications over; the proxy has no use for them after.
            device_.reset(factory(&notifications_));
        }
        return device_->Open(path, line);
    }
    QString OpenFailure() const override { return device_ ? device_->OpenFailure() : failure_; }
    void Close() noexcept override {
        if (device_)
            device_->Close();
    }
    bool IsOpen() const override { return device_ && device_->IsOpen(); }
    int BytesWaiting() const override { return device_ ? device_->BytesWaiting() : 0; }
    int Read(void* destination, int count) override {
        return device_ ? device_->Read(destination, count) : 0;
    }
    bool Write(const void* data, int count) override {
        return device_ && device_->Write(data, count);
    }
    int BytesQueued() const override { return device_ ? device_->BytesQueued() : 0; }
    void Purge() override {
        if (device_)
            device_->Purge();
    }

private:
    Notifications notifications_;
    std::unique_ptr<SerialDevice> device_;
    QString failure_;
};

} // namespace

std::unique_ptr<SerialDevice> SerialDevice::Make(Notifications notifications) {
    return std::make_unique<DeviceOnFirstOpen>(std::move(notifications));
}

} // namespace velmor
