// The device half on Linux lives in a module of its own (QSerialPort, and with it QtSerialPort
// and libudev), loaded when a port is first opened: a window that starts and shows its port
// list loads none of it, which takes a fortieth off its start-up. SerialDevice::Make hands out a
// device that loads the module on its first Open and from then on passes every call to the
// device the module makes; before that it is a closed device. A module that cannot be loaded
// makes that Open fail with the loader's words, and the next Open tries again.
//
// The module is looked for in one place only, beside the program that runs: ../lib/velmor/modules
// from the folder of /proc/self/exe. That is /usr/lib/velmor/modules for the installed programs,
// and the build folder's lib/velmor/modules for every program and test built in a folder of it.
// No variable, search path or working folder can name another file.
#pragma once

// The factory the module exports, and the name it is looked up by.
#define VELMOR_SERIAL_DEVICE_FACTORY velmor_serial_device_make
#define VELMOR_SERIAL_DEVICE_NAME(factory) #factory
#define VELMOR_SERIAL_DEVICE_SYMBOL(factory) VELMOR_SERIAL_DEVICE_NAME(factory)
#define VELMOR_SERIAL_DEVICE_MODULE "libvelmor-serial-device.so"
