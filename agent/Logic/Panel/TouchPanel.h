// How the controller reaches the touch panel; tests hand in their own panel.
#pragma once

#include <memory>
#include <string>

#include "agent/pkg/Evdev/Evdev.h"

namespace Logic {

class TouchReader {
  public:
    // Readers are handed out and deleted through this base type, so the destructor must be
    // virtual.
    virtual ~TouchReader() = default;
    virtual Error Close() = 0;
    virtual void Drain(const Context& ctx) = 0;
    virtual Result<Evdev::Tap> NextTap(const Context& ctx, Time deadline) = 0;
};

// Finding and opening are separate steps: Find turns a path into a device, and Open takes that
// device.
class TouchPanel {
  public:
    virtual ~TouchPanel() = default;
    virtual Result<Evdev::Device> Find(const std::string& path) = 0;
    // The caller owns the reader it gets.
    virtual Result<std::unique_ptr<TouchReader>> Open(const Evdev::Device& device) = 0;
};

// The kernel's evdev nodes under inputDir.
class EvdevPanel : public TouchPanel {
  public:
    explicit EvdevPanel(std::string inputDir) : inputDir_(std::move(inputDir)) {}

    Result<Evdev::Device> Find(const std::string& path) override {
        return Evdev::Find(inputDir_, path);
    }

    Result<std::unique_ptr<TouchReader>> Open(const Evdev::Device& device) override {
        auto r = Evdev::Open(device);
        if (!r) return std::unexpected(r.error());
        return std::unique_ptr<TouchReader>(new Reader(std::move(*r)));
    }

  private:
    // Adapts the evdev reader to the interface by forwarding each call. It owns that reader and
    // keeps no reference to the panel, so it may outlive the panel.
    class Reader : public TouchReader {
      public:
        explicit Reader(std::unique_ptr<Evdev::Reader> r) : r_(std::move(r)) {}
        Error Close() override { return r_->Close(); }
        void Drain(const Context& ctx) override { r_->Drain(ctx); }
        Result<Evdev::Tap> NextTap(const Context& ctx, Time deadline) override {
            return r_->NextTap(ctx, deadline);
        }

      private:
        std::unique_ptr<Evdev::Reader> r_;
    };
    // Used by Find alone; Open works from the device it is given.
    std::string inputDir_;
};

}  // namespace Logic
