/*
 * Orvex virtual devices: firmware-level models of the device that take the place of the USB bus,
 * so that programs, tools and tests run without hardware.
 *
 * A virtual device receives the same command packets, answers the same calibration-reference
 * request and streams the same 4-byte records as the real device. Each has a device number,
 * given in attach order (0 to count-1 after UseSimulatedDevices, then one more for every
 * AttachSimDevice) and never reused; the devices still plugged in are enumerated in that order,
 * so FindUSBDAQ counts them and OpenDevice(i) opens the i-th of them.
 *
 * UseSimulatedDevices, AttachSimDevice and UnplugSimDevice change the device source: they take
 * turns with FindUSBDAQ and OpenDevice (see orvex.h, Threads), so a count or an open on another
 * thread sees the source before or after the change, never half made.
 *
 * Every function returns ORVEX_OK (or the value described) or a negative result code of orvex.h:
 * ORVEX_ERR_INVALID_ARGUMENT for a bad device number, channel or argument, ORVEX_ERR_BUSY when
 * the device source cannot change now.
 */
#ifndef ORVEX_SIM_H
#define ORVEX_SIM_H

#include "orvex.h"

#ifdef __cplusplus
extern "C" {
#endif

/* count 1 to 16: the device source becomes `count` new virtual devices at their power-on defaults
 * (vendor 0x04B4, product 0x1004; references 9.9700, 0.99700 and 0.099700 V, 0.3 % below full
 * scale; channel k's input 0.5 + 0.5k V DC with 50 uV noise; front-end gain 1 + 0.0004 (k - 3.5)
 * and offset 20 uV (k - 3.5)). With these defaults every channel calibrates on every range.
 * count 0: back to the USB bus. Returns ORVEX_OK; ORVEX_ERR_BUSY while an index is open;
 * ORVEX_ERR_INVALID_ARGUMENT for another count. */
ORVEX_API int32_t UseSimulatedDevices(int32_t count);

/* Adds one virtual device with the given identity after the others (switching the device source
 * to virtual devices if it was the USB bus). Returns its device number; ORVEX_ERR_BUSY when the
 * source would change while an index is open; ORVEX_ERR_INVALID_ARGUMENT for ids outside 0 to
 * 0xFFFF or when 64 devices exist. */
ORVEX_API int32_t AttachSimDevice(int32_t vendorId, int32_t productId);

/* As pulling the cable: every later transfer on the device fails, its queued requests end with an
 * error (waiting threads wake), and it leaves the count. The device keeps its number; unplugging
 * it again does nothing. */
ORVEX_API int32_t UnplugSimDevice(int32_t device);

/* The DC input of a channel (0 to 7): dcVolts plus a sine of sineVolts amplitude at sineHz plus
 * Gaussian noise of noiseVolts standard deviation. */
ORVEX_API int32_t SetSimSignal(int32_t device, int32_t channel, double dcVolts, double sineVolts,
                               double sineHz, double noiseVolts);

/* The analog error of a channel: reading = gain x input + offsetVolts. */
ORVEX_API int32_t SetSimFrontEnd(int32_t device, int32_t channel, double gain, double offsetVolts);

/* The three calibration references: what the reference request answers and what the calibration
 * source outputs for the 10 V, 1 V and 0.1 V ranges. */
ORVEX_API int32_t SetSimCalReference(int32_t device, float v10, float v1, float v01);

/* 1: records come at the sample clock (default); 0: as fast as the host collects them.
 * Paced, the device FIFO holds 16 KB or 4 ms of records, whichever is more, on top of what the
 * host's queued IN requests take; when the host falls further behind, whole sample sets are
 * dropped and counted (GetSimDroppedSets). The synthesized rate is that of the last valid clock
 * packet (100,000 sets per second at power-on). */
ORVEX_API int32_t SetSimPacing(int32_t device, int32_t realTime);

/* 1: every record's code is its sample set's number modulo 2^23 (from 0 at each start of
 * sampling, the same for every channel of a set) instead of the analog value. */
ORVEX_API int32_t SetSimCounting(int32_t device, int32_t on);

/* Copies the command packets received so far, each as one length byte followed by its bytes,
 * oldest first, into dst (at most `capacity` bytes; dst may be null when capacity is 0).
 * Packets the device ignored (wrong length, unknown opcode) are logged too.
 * Returns the total length of the log; ORVEX_ERR_INVALID_ARGUMENT for a negative capacity, or a
 * null dst with a positive one. */
ORVEX_API int32_t GetSimCommandLog(int32_t device, unsigned char *dst, int32_t capacity);

/* How many sample sets the device FIFO dropped since sampling last started (the host fell
 * behind). */
ORVEX_API int32_t GetSimDroppedSets(int32_t device);

/* Fault: for `milliseconds` from now the bus completes none of the device's data requests (as a
 * starved host controller would), so a paced device's FIFO fills and then drops whole sets, as a
 * real one does (GetSimDroppedSets). A stall that is still running is extended, never shortened.
 * Returns ORVEX_OK; ORVEX_ERR_INVALID_ARGUMENT for a bad device or a negative time. */
ORVEX_API int32_t SetSimBusStall(int32_t device, int32_t milliseconds);

/* Fault: the device's sample clock runs `ppm` parts per million off its nominal rate (a crystal's
 * error; 0 at power-on), from now on. Returns ORVEX_OK; ORVEX_ERR_INVALID_ARGUMENT for a bad
 * device, or a ppm that is not a number or beyond +-10,000. */
ORVEX_API int32_t SetSimClockError(int32_t device, double ppm);

/* The instant the device last started sampling (its trigger), on CLOCK_REALTIME in nanoseconds
 * since 1970, into *realtimeNs (0 before the first start). Set n of that run was sampled at
 * trigger + n / (rate x (1 + ppm / 1e6)): what GetAiStamped's stamps are measured against.
 * Returns ORVEX_OK; ORVEX_ERR_INVALID_ARGUMENT for a bad device or a null pointer. */
ORVEX_API int32_t GetSimTriggerTime(int32_t device, int64_t *realtimeNs);

#ifdef __cplusplus
}
#endif

#endif /* ORVEX_SIM_H */
