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

/* Fault: the device's sample clock runs `ppm` parts per million off its nominal rate (the error
 * of its reference, internal or external; 0 at power-on), from now on; the sets already due came
 * at the old rate, and the clock goes on from the instant it stood at. For a member of a clock
 * group (SetSimClockGroup) it is the group's one error: every member runs it from the same
 * instant, and a device that leaves the group has its own error back. Returns ORVEX_OK;
 * ORVEX_ERR_INVALID_ARGUMENT for a bad device, or a ppm that is not a number or beyond +-10,000. */
ORVEX_API int32_t SetSimClockError(int32_t device, double ppm);

/* Devices that share one reference clock: `group` 1 to 64 makes the device a member of that
 * group, 0 gives it its own clock again (as at power-on). The members of a group have one clock
 * error (SetSimClockError on any member sets it for all; a group is new, with error 0, when its
 * first member joins, and gone when its last one leaves) and one time line, on which each member
 * starts `startOffsetNs` (0 to 10,000,000,000) after the group's start:
 * - the first member to start sampling (SetTrig's start) while no member samples starts the
 *   group: its set 0 is sampled at once, and the group's line begins at its own offset;
 * - a member started while another samples gets its set 0 at its offset on that line, or, when
 *   its start comes later than that, at the next instant of its sample clock on the line (its
 *   offset plus a whole number of its sample periods), so that devices of one group always sample
 *   on one grid. A member started up to its offset's lead after the first therefore samples
 *   exactly startOffsetNs minus the first's offset later, set for set, as long as both run at one
 *   rate; a member whose start comes later is off by whole sample periods too (GetSimTriggerTime
 *   tells by how much).
 * The offsets count on the group's clock: with an error of ppm the true distance is
 * offset / (1 + ppm / 1e6). Each member keeps its own sample rate (its synthesizer's setting);
 * the grid is that rate's. A change takes effect at the device's next start of sampling; a device
 * that samples now goes on as it is until it stops. Returns ORVEX_OK; ORVEX_ERR_INVALID_ARGUMENT
 * for a bad device, a group outside 0 to 64 or an offset outside 0 to 10 s. */
ORVEX_API int32_t SetSimClockGroup(int32_t device, int32_t group, int64_t startOffsetNs);

/* The frequency of the reference at the device's external clock input, in hertz (0 to
 * 4,294,967,295; 50 MHz at power-on; 0: nothing connected, so that the external clock gives no
 * samples at all). While the device's clock source is external (SetClockSource(index,
 * ORVEX_CLOCK_EXTERNAL, externalHz)) its synthesizer runs from this reference, so the device
 * samples at the rate the library reports only when externalHz names this frequency: the model
 * of a real external reference, whose frequency the device does not tell the host. Its clock
 * error is the device's (or its group's) as for the internal clock. A change applies at once, to
 * the sets from then on. Returns ORVEX_OK; ORVEX_ERR_INVALID_ARGUMENT for a bad device or a
 * frequency that is not a number or outside that range. */
ORVEX_API int32_t SetSimExternalClock(int32_t device, double hz);

/* Shapes of SetSimSharedSignal. */
enum {
  ORVEX_SIM_SHARED_NONE = 0,   /* no signal on shared time */
  ORVEX_SIM_SHARED_SINE = 1,   /* volts x sin(2 pi hz (t - origin)) */
  ORVEX_SIM_SHARED_PULSES = 2, /* a raised-cosine pulse of widthSeconds, peak volts, every 1 / hz
                                  from origin on: volts x (1 - cos(2 pi x / width)) / 2 at x
                                  seconds into a pulse, 0 between pulses */
  ORVEX_SIM_SHARED_SQUARE = 3  /* volts for widthSeconds from the start of every 1 / hz period
                                  from origin on, 0 for the rest */
};

/* A signal on shared time, added to the DC input of channel `channel` (0 to 7) of the device, on
 * top of SetSimSignal's: its value for a set is a function of the instant t the set is sampled,
 * on CLOCK_REALTIME in nanoseconds since 1970 (GetSimTriggerTime + n / true rate for set n), and
 * of nothing else, so that every channel of every device given the same signal sees the same
 * value at the same instant, whatever their rates, clocks and starts. Feed one sync pulse to a
 * channel of each of two devices, and the offset between where it lies in their recordings is
 * the offset between their sample clocks, which GetSimTriggerTime and GetSimSampleRate give
 * exactly; give one device an originNs later by d, and the pulse reaches it d later. Periods run
 * from originNs on (before it too); an origin near the instants sampled keeps the phase exact to
 * well below a nanosecond. The signal goes through the channel's front end, range and converter
 * like the rest of its input (clipped at full scale); on the calibration source or ground it is
 * not seen. `hz` more than 0 and up to 1,000,000; for the pulses widthSeconds more than 0 and up
 * to one period; for ORVEX_SIM_SHARED_NONE the other arguments are not looked at. A change
 * applies to the sets sampled from then on. Returns ORVEX_OK; ORVEX_ERR_INVALID_ARGUMENT for a
 * bad device, channel or shape, or a value that is not a number or outside those ranges. */
ORVEX_API int32_t SetSimSharedSignal(int32_t device, int32_t channel, int32_t shape, double volts, double hz,
                                     double widthSeconds, int64_t originNs);

/* The instant set 0 of the device's last start of sampling was sampled, on CLOCK_REALTIME in
 * nanoseconds since 1970, into *realtimeNs (0 before the first start): the start (its trigger),
 * or for a member of a clock group its place on the group's line, which may be later (see
 * SetSimClockGroup). Set n of that run was sampled at trigger + n / (rate x (1 + ppm / 1e6)),
 * rate being what the synthesizer makes of the reference and ppm the clock error, as long as
 * neither changed meanwhile (GetSimSampleRate gives the product): what GetAiStamped's stamps and
 * the signals on shared time are measured against. Returns ORVEX_OK; ORVEX_ERR_INVALID_ARGUMENT
 * for a bad device or a null pointer. */
ORVEX_API int32_t GetSimTriggerTime(int32_t device, int64_t *realtimeNs);

/* The rate the device samples at now, in sets per second, into *rate: its synthesizer's rate
 * from its reference (internal, or SetSimExternalClock's), times 1 + its clock error / 1e6.
 * Returns ORVEX_OK; ORVEX_ERR_INVALID_ARGUMENT for a bad device or a null pointer. */
ORVEX_API int32_t GetSimSampleRate(int32_t device, double *rate);

#ifdef __cplusplus
}
#endif

#endif /* ORVEX_SIM_H */
