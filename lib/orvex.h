/*
 * Orvex: host library for the Orvex eight-channel, 24-bit USB data-acquisition device.
 *
 * Every function takes a device index from 0 to 127 first (all but FindUSBDAQ) and plain numbers
 * after it; nothing but result codes and the caller's own arrays cross this boundary. Functions
 * run on the caller's thread; while an index is streaming, one reader thread per index fills
 * eight rings of samples in volts that GetAi hands out.
 *
 * Threads. Every function may be called from any thread at any time, on any index:
 * - The calls that change an index's state (OpenDevice, CloseDevice, the configuration
 *   functions, SetSampleRate, StartRead, StopRead, SetReadLatency, ClearDataFifo, CalibrateAi)
 *   are serialised per index by a lock of that index: one runs at a time, the others wait for
 *   it. That lock is not on the data path: the reader thread never takes it, nor does GetAi.
 * - GetAi, GetAiStamped, the counters (GetAiOverwritten, GetAiTransferErrors,
 *   GetAiDeviceDropped, GetAiClipped, GetAiClockSteps), GetAiCalibration and GetAiFullScale
 *   run beside any of them. A GetAi that waits
 *   for samples holds up nobody, and it returns at once, without sitting out its time-out, when
 *   CloseDevice closes its index (ORVEX_ERR_NOT_OPEN), or when StopRead, ClearDataFifo or an
 *   unplugged device (the device takes no more requests) ends the stream it waits on
 *   (ORVEX_ERR_TIMEOUT). Two GetAi calls on one index each get their own sets, one after the
 *   other.
 * - Devices are independent: calls on different indexes never wait for each other, but for the
 *   device source: FindUSBDAQ's count, OpenDevice's count and open, and the changes of the
 *   source in orvex_sim.h take turns, so each sees the source before or after a change, never
 *   half changed.
 * - CloseDevice may close an index under another thread's call: that call then answers
 *   ORVEX_ERR_NOT_OPEN (CalibrateAi at its next step), and the memory of the index is released
 *   only when the last call using it has returned.
 * - A process may exit (or return from main) while other threads are inside any function: the
 *   library's state is never destroyed and nothing of it runs at exit, so the process ends at
 *   once, with the status it chose. Open indexes are not closed then: the system releases the
 *   devices, and one that was sampling goes on until a program stops it (SetTrig, ClearTrigger).
 * - A process may fork while other threads stream or call any function. The fork waits only for
 *   the device source and the virtual devices, held for moments. In the child, which has only the
 *   forking thread, none of the parent's indexes is open (functions on them answer
 *   ORVEX_ERR_NOT_OPEN, CloseDevice does nothing) and their devices stay the parent's (OpenDevice
 *   of one answers ORVEX_ERR_WRONG_PRODUCT); everything else works as in a fresh process:
 *   FindUSBDAQ, UseSimulatedDevices, OpenDevice of a device the parent does not hold and all
 *   that follows, and exit. Over USB the child starts libusb afresh.
 * - CalibrateAi holds its index for its whole run (about half a second plus two tenths of a
 *   second of samples): a second CalibrateAi on the index answers ORVEX_ERR_BUSY at once, other
 *   state changes wait, and a GetAi on the index waits too (and answers ORVEX_ERR_TIMEOUT when
 *   the calibration stops reading). Calibrations of different devices run at the same time.
 *
 * A typical acquisition:
 *
 *     OpenDevice(0);
 *     SetOrvexAiRange(0, ORVEX_ALL_CHANNELS, ORVEX_RANGE_10V);
 *     SetClockSource(0, ORVEX_CLOCK_INTERNAL, 0);
 *     SetSampleRate(0, 50000.0, &achieved);    samples per second per channel
 *     CalibrateAi(0, ORVEX_ALL_CHANNELS);
 *     SetInputSignal(0, ORVEX_ALL_CHANNELS, ORVEX_SIGNAL_DC);
 *     SetTrig(0, 0, 1, 0);
 *     SetChanSel(0, ORVEX_ALL_CHANNELS);
 *     StartRead(0);
 *     SetTrig(0, 0, 1, 1);                     starts sampling
 *     GetAi(0, 5000, ORVEX_ALL_CHANNELS, data, 1000);   as often as wanted
 *     StopRead(0);
 *     CloseDevice(0);
 *
 * Result codes: ORVEX_OK (0) is success, every failure is one of the negative ORVEX_ERR_* values
 * below; each function's comment names the ones it answers.
 */
#ifndef ORVEX_H
#define ORVEX_H

#include <stdint.h>

#if defined(__GNUC__)
#define ORVEX_API __attribute__((visibility("default")))
#else
#define ORVEX_API
#endif

/* The library's version; GetOrvexVersion gives the version of the library actually loaded. */
#define ORVEX_VERSION_MAJOR 0
#define ORVEX_VERSION_MINOR 2
#define ORVEX_VERSION_PATCH 0

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Constants ----------------------------------------------------------------------------
 * The numbers the functions below take and give, by name. */

/* The device: eight analog input channels (0 to 7). Every USB device of ORVEX_VENDOR_ID is
 * counted; only ORVEX_PRODUCT_ID opens. */
#define ORVEX_CHANNELS 8
#define ORVEX_VENDOR_ID 0x04B4
#define ORVEX_PRODUCT_ID 0x1004
/* Device indexes are 0 to ORVEX_MAX_DEVICES - 1. */
#define ORVEX_MAX_DEVICES 128
/* The sample sets the rings of one index hold (GetAi's count is at most this). */
#define ORVEX_RING_SETS 2000000

/* All eight channels: as a channel selector (SetOrvexAiRange, SetInputSignal, CalibrateAi) it is
 * 255, as a channel mask (SetChanSel, GetAi) 0xFF; both are this one value. A single channel k is
 * selector k, or mask bit (1 << k). */
#define ORVEX_ALL_CHANNELS 255

/* Input ranges for SetOrvexAiRange, in volts (calibration has references for the first three). */
#define ORVEX_RANGE_10V 10.0f
#define ORVEX_RANGE_1V 1.0f
#define ORVEX_RANGE_100MV 0.1f
#define ORVEX_RANGE_10MV 0.01f

/* Input signals for SetInputSignal. */
enum {
  ORVEX_SIGNAL_DC = 0,          /* the channel's input, DC coupled */
  ORVEX_SIGNAL_CALIBRATION = 2, /* the calibration source (SetCaliSource) */
  ORVEX_SIGNAL_GROUND = 3       /* the input grounded: reads 0 V */
};

/* Reference clocks for SetClockSource's `source`. */
enum {
  ORVEX_CLOCK_EXTERNAL = 0,     /* an external reference of `externalHz` */
  ORVEX_CLOCK_INTERNAL = 1      /* the internal 50 MHz reference (any non-zero source) */
};

/* What the calibration source outputs, for SetCaliSource: the reference of one range. */
enum {
  ORVEX_CALI_SOURCE_10V = 0,
  ORVEX_CALI_SOURCE_1V = 5,
  ORVEX_CALI_SOURCE_100MV = 4
};

/* Result codes. */
enum {
  ORVEX_OK = 0,                    /* success */
  ORVEX_ERR_NO_DEVICE = -1,        /* OpenDevice: no device attached */
  ORVEX_ERR_INDEX = -2,            /* OpenDevice: index not below the number of attached devices
                                      (or outside 0 to 127) */
  ORVEX_ERR_WRONG_PRODUCT = -3,    /* OpenDevice: the device is not the expected product, could not
                                      be opened, lacks the command or data endpoint, or is held
                                      by another open index */
  ORVEX_ERR_NOT_OPEN = -4,         /* the index is not open (or outside 0 to 127) */
  ORVEX_ERR_TRANSFER = -5,         /* a command transfer failed or timed out (10 s) */
  ORVEX_ERR_NO_MEMORY = -6,        /* OpenDevice: the device record could not be allocated */
  ORVEX_ERR_TIMEOUT = -7,          /* GetAi, CalibrateAi: the samples did not arrive in time */
  ORVEX_ERR_NOT_READING = -8,      /* StopRead: the index is not reading */
  ORVEX_ERR_INVALID_ARGUMENT = -9, /* a rate no clock setting reaches (or negative, NaN, infinite,
                                      or no reference clock set), a null output pointer, a channel
                                      selector other than 0 to 7 and 255, a range other than 10,
                                      1, 0.1 and 0.01 V (for calibration: other than 10, 1, 0.1),
                                      a bad virtual-device number or channel */
  ORVEX_ERR_CALIBRATION = -10,     /* CalibrateAi: the measured means were unusable; the channels
                                      concerned are left at gain 1.0 and offset 0.0 */
  ORVEX_ERR_BUSY = -11,            /* UseSimulatedDevices while an index is open; CalibrateAi on an
                                      index whose calibration still runs */
  ORVEX_ERR_THREAD = -12           /* StartRead, CalibrateAi: the reader thread could not be started
                                      (the system has no thread or memory left) */
};

/* ---- Finding, opening and closing --------------------------------------------------------- */

/* Counts the attached devices (USB devices of ORVEX_VENDOR_ID, or the virtual devices when
 * UseSimulatedDevices is in force). Returns 0 to 255; 0 when USB is not available at all. */
ORVEX_API int32_t FindUSBDAQ(void);

/* Opens the attached device with enumeration number `index` (index 1 is the second device).
 * Sets every channel to the 10 V range, gain 1.0, offset 0.0, the sample rate to 100000.0,
 * reads the three calibration references stored in the device (nominal 10.0, 1.0 and 0.1 V
 * when the read fails) and resets the device. Opening an open index again repeats those
 * settings and keeps the channel mask and reference clock.
 * An open index holds its device: when an unplug has renumbered the bus, so that `index` now
 * names a device another open index has open, OpenDevice answers ORVEX_ERR_WRONG_PRODUCT,
 * sends nothing to that device and leaves the index closed.
 * Returns ORVEX_OK; ORVEX_ERR_NO_DEVICE no device attached; ORVEX_ERR_INDEX index not below the
 * count or outside 0 to 127; ORVEX_ERR_WRONG_PRODUCT not the expected product, not openable,
 * without the command or data endpoint, or held by another open index; ORVEX_ERR_NO_MEMORY not
 * enough memory (after the message "ERROR: Memory is not enough." on standard error). */
ORVEX_API int32_t OpenDevice(int32_t index);

/* Closes an open index; a reading index is stopped first (as StopRead does, so within a second
 * also on a device that sends no data). A GetAi waiting on
 * the index on another thread returns ORVEX_ERR_NOT_OPEN at once; a calibration running there
 * stops at its next step and answers ORVEX_ERR_NOT_OPEN. Does nothing for an index that is not
 * open. */
ORVEX_API void CloseDevice(int32_t index);

/* ---- Configuration ------------------------------------------------------------------------
 * Each sends one command packet and returns ORVEX_OK, ORVEX_ERR_NOT_OPEN (the index is not open:
 * nothing is sent or changed) or ORVEX_ERR_TRANSFER (the transfer failed; there is no retry).
 * A channel selector is 0 to 7 for one channel or ORVEX_ALL_CHANNELS (255) for all eight; any
 * other value answers ORVEX_ERR_INVALID_ARGUMENT and nothing is sent. */

/* Input range of the selected channels in volts: 10.0, 1.0, 0.1 or 0.01 exactly (as floats:
 * ORVEX_RANGE_10V, ORVEX_RANGE_1V, ORVEX_RANGE_100MV, ORVEX_RANGE_10MV). Any other value (5.0,
 * 0, NaN, ...) answers ORVEX_ERR_INVALID_ARGUMENT: nothing is sent and no stored range changes.
 * A range is stored only when its packet went out. */
ORVEX_API int32_t SetOrvexAiRange(int32_t index, int32_t selector, float volts);

/* Input signal of the selected channels: ORVEX_SIGNAL_DC (0) the DC coupled input,
 * ORVEX_SIGNAL_CALIBRATION (2) the calibration source, ORVEX_SIGNAL_GROUND (3) ground (the low
 * 8 bits go out). ORVEX_ERR_INVALID_ARGUMENT for a selector other than 0 to 7 and 255. */
ORVEX_API int32_t SetInputSignal(int32_t index, int32_t selector, int32_t signal);

/* Reference clock: ORVEX_CLOCK_INTERNAL (any non-zero source) is the internal 50 MHz clock;
 * ORVEX_CLOCK_EXTERNAL (0) an external clock of externalHz. The reference is stored even when
 * the send fails. Call before SetSampleRate. */
ORVEX_API int32_t SetClockSource(int32_t index, int32_t source, uint32_t externalHz);

/* PFI byte: upper field in bits 7-6, lower field in bits 5-0 (wider values carry upward). */
ORVEX_API int32_t SetPfi(int32_t index, int32_t upper, int32_t lower);

/* Trigger byte: upper in bits 7-6, middle in bits 5-4, lower in bits 3-0. (0, 1, 0) prepares,
 * (0, 1, 1) starts sampling. */
ORVEX_API int32_t SetTrig(int32_t index, int32_t upper, int32_t middle, int32_t lower);

/* Stops sampling on the device. */
ORVEX_API int32_t ClearTrigger(int32_t index);

/* The enabled channels: bit k enables channel k (0x01 channel 0, 0x80 channel 7). The whole value
 * is stored even when the send fails; the device gets its low 8 bits. */
ORVEX_API int32_t SetChanSel(int32_t index, int32_t mask);

/* Calibration source: ORVEX_CALI_SOURCE_10V (0) the 10 V reference, ORVEX_CALI_SOURCE_1V (5)
 * the 1 V, ORVEX_CALI_SOURCE_100MV (4) the 0.1 V. */
ORVEX_API int32_t SetCaliSource(int32_t index, int32_t source);

/* Empties the device FIFO and the channel rings, and ends any GetAi wait on the index
 * (ORVEX_ERR_TIMEOUT).
 * Returns the result of the command send; the rings are emptied even when it fails.
 * While not reading it also reads and discards what is left on the data endpoint (waiting at
 * most 0.1 s for it). While reading, the unread sets are dropped and the reader goes on: the
 * sets dropped from the rings count in GetAiStamped's firstSet, exactly; the sets the device's
 * FIFO held are lost on the device, and the stamps of the sets after the clear are re-anchored
 * on their arrivals, which tell how many were lost (counted in GetAiDeviceDropped, an estimate,
 * and settling as at a stream's start). The device answers the clear with a short transfer,
 * which GetAiTransferErrors does not count. The FIFO clear may cut a set short, which can shift
 * the channel order until the next StartRead, so stop reading first where that matters. */
ORVEX_API int32_t ClearDataFifo(int32_t index);

/* ---- Sample clock ------------------------------------------------------------------------- */

/* Sets the sample rate per channel and writes the rate the chosen clock setting really gives to
 * *achieved. The synthesizer runs at 512 times the sample rate up to 78,125 S/s and at 128 times
 * above; its target is rate x that factor truncated to a whole hertz, and the setting chosen is
 * the one whose output is the smallest at or above the target (and less than 1 MHz above it).
 * So the achieved rate is the smallest one at or above the request truncated to the factor's
 * step (1/512 or 1/128 S/s): a request such as 50000.0001 gives 50000.0, and a fractional
 * request may be answered with a rate less than one step below it.
 * Returns ORVEX_OK; ORVEX_ERR_NOT_OPEN not open; ORVEX_ERR_TRANSFER the transfer failed (the
 * rate stays as it was); ORVEX_ERR_INVALID_ARGUMENT a null `achieved`, a negative, NaN or
 * infinite rate, no reference clock set (SetClockSource first), or a rate that no setting
 * reaches (above 3,593,750 with the internal clock, among others), and then nothing is sent. */
ORVEX_API int32_t SetSampleRate(int32_t index, double rate, double *achieved);

/* ---- Streaming and retrieval -------------------------------------------------------------- */

/* Starts the reader thread of an open index (ending a running one first: it is given 200 ms to
 * notice, then its transfers are cancelled and collected and it is joined) with empty rings and
 * the overwrite count at 0. Sampling itself starts with SetTrig(index, 0, 1, 1): start the
 * reader before sampling to keep the first sets. A stream begins with fresh sets: before the
 * new reader queues, where the device may hold samples (it sampled before the stream began: a
 * trigger fired first, a restart while it samples on, sets an earlier stream left in its FIFO),
 * StartRead clears the device's FIFO (the packet ClearDataFifo sends; its result is not looked
 * at) and reads off the clear's answer, so that set 0 is a set sampled after the stream began.
 * Where the device samples on through that clear and the new reader's first requests come later
 * than its FIFO holds out (a busy host), the sets the FIFO dropped meanwhile are told as any
 * device drop is (GetAiDeviceDropped), after the sets it held, and set 0 is stamped from the
 * clear's answer on.
 * It knows from the packets sent since the FIFO was last cleared, and where they do not tell (a
 * device that sampled before it was opened) from a look at the data endpoint of a few
 * milliseconds. Where the device holds nothing, nothing is sent. The reader
 * deals the records out to the channels of SetChanSel; the channel mask and the channel ranges,
 * gains and offsets are taken once per transfer (sized by SetReadLatency), so a change made while streaming
 * applies from the next transfer. With no channel enabled in the mask's low 8 bits the records
 * are dropped. If the device refuses a transfer while the reader starts, the reader ends by
 * itself: StopRead then answers ORVEX_ERR_NOT_READING and GetAi times out. Returns ORVEX_OK;
 * ORVEX_ERR_NOT_OPEN not open; ORVEX_ERR_THREAD the system could not start the reader thread: the
 * index is left not reading (a reader that ran before is ended, the rings are empty, a waiting
 * GetAi answers ORVEX_ERR_TIMEOUT at once) and StartRead may be tried again. */
ORVEX_API int32_t StartRead(int32_t index);

/* Ends the reader (after a 100 ms grace its transfers are cancelled and collected and it is
 * joined), stops sampling, waits 200 ms and empties the device FIFO and the rings. It returns
 * within a second also when the device sends no data at all (its bus stalled): the clear's
 * answer is waited for 0.1 s at most; only its command packets take their time-out (10 s).
 * A GetAi waiting on the index returns ORVEX_ERR_TIMEOUT at once. Returns ORVEX_OK;
 * ORVEX_ERR_NOT_OPEN not open; ORVEX_ERR_NOT_READING not reading. */
ORVEX_API int32_t StopRead(int32_t index);

/* How much of the stream one data transfer of the reader holds, as time: from 1 to 100
 * milliseconds; 2 at every OpenDevice. The next StartRead sizes each of its 256 transfers to the
 * power of two of the data endpoint's packets nearest, by ratio, to that many milliseconds of
 * records at the sample rate and the enabled channels, from 4 packets to 128; a stream already
 * running keeps its size. The device's packets are 512 bytes on a high-speed bus (so transfers of
 * 2,048 to 65,536 bytes, what a transfer holds) and 64 bytes on a full-speed one (256 to 8,192
 * bytes). Larger transfers wake the reader less often, which costs less CPU per device (a
 * recorder of many devices asks for about 10 ms), and the queued transfers then hold more of the
 * stream; but sets become available to GetAi a whole transfer at a time, so a set may reach GetAi
 * up to about the latency later (up to about 1.4 times it, and never sooner than a 4-packet
 * transfer fills). On a high-speed bus at 8 x 100 kS/s, 2 ms gives 8,192 bytes per transfer
 * (2.56 ms) and 10 ms gives 32,768 bytes (10.24 ms); at 8 x 1 kS/s the fewest, 4 packets, hold
 * 64 ms already, and at the USB 2.0 limit every latency gives 128 packets (1.2 ms).
 * Sends nothing. Returns ORVEX_OK; ORVEX_ERR_NOT_OPEN not open; ORVEX_ERR_INVALID_ARGUMENT
 * milliseconds outside 1 to 100 (nothing changes). */
ORVEX_API int32_t SetReadLatency(int32_t index, int32_t milliseconds);

/* Waits up to timeoutMs for `count` complete sample sets, then copies them: for each channel whose
 * bit is set in the low 8 bits of `mask`, in ascending order, `count` floats in volts, oldest
 * first, one block after the other. `data` must hold count x (channels in mask) floats. The sets
 * are taken from every channel, also from those `mask` leaves out (mask 0 skips them). A channel
 * that a set does not carry (not enabled by SetChanSel when the set was decoded) gives a quiet
 * NaN in that set's place of its block, never a value an earlier acquisition left behind.
 * Data already buffered is returned at once whatever the time-out; otherwise the call sleeps
 * until the reader has decoded enough (sets become available a whole transfer at a time) or
 * the time-out has passed, at once for a time-out of 0 or less. It does not wait at all when no
 * more sets can come: when the index is not reading (before the first StartRead, after StopRead,
 * after a reader that ended by itself) or its device takes no more requests (unplugged), a call
 * that the buffered sets cannot satisfy answers ORVEX_ERR_TIMEOUT at once. A count is compared
 * unsigned: above 2,000,000, or negative, it always times out. Before the first StartRead the
 * rings are empty. The sets come in time order, each set's values from one sample instant, also
 * after the rings overflowed (see GetAiOverwritten).
 * It waits without holding up any other call, and returns at once when the index is closed
 * (ORVEX_ERR_NOT_OPEN), or when StopRead, ClearDataFifo or an unplugged device ends the stream
 * (ORVEX_ERR_TIMEOUT).
 * Returns the free ring places left (2,000,000 minus the unread sets, 0 or more) on success;
 * ORVEX_ERR_NOT_OPEN not open; ORVEX_ERR_TIMEOUT time-out or stream ended (nothing copied);
 * ORVEX_ERR_INVALID_ARGUMENT a null `data` with count above 0 and a non-zero mask. */
ORVEX_API int32_t GetAi(int32_t index, int32_t count, int32_t mask, float *data, int32_t timeoutMs);

/* GetAi, and where its block lies: the same call (same result, same data, same waits, same
 * thread rules, one stream position shared with GetAi), which on success also writes, where the
 * pointer is not null:
 * - *firstSet: the number of the block's first set in the stream since StartRead (set 0 is the
 *   first set the reader received), counting every set lost on the host side: overwritten in
 *   full rings, emptied by ClearDataFifo, or in a failed transfer (its requested size in records,
 *   as sets of the channels enabled then). The sets lost between two blocks of one index are
 *       gap = firstSet - (previous firstSet + previous count)
 *   exact for host-side losses. For a count of 0 it is the number of the next set to come.
 * - *timeNs: the sampling instant of the block's first set on CLOCK_REALTIME, in nanoseconds
 *   since 1970 (0 when the stream has no sample rate). The reader notes on CLOCK_MONOTONIC when
 *   each transfer arrives; a line through the earliest arrivals, at the device's own rate as
 *   measured from them, maps set numbers to monotonic instants, so stamps are smooth
 *   (consecutive blocks differ by count / rate) and do not drift with the device's clock (up to
 *   1000 ppm off its nominal rate). An instant is given on CLOCK_REALTIME through the offset
 *   between the two clocks, measured when the stream starts. A step of the system clock (set by
 *   hand, stepped by NTP, a leap second) neither bends nor breaks the stamps: the reader sees it
 *   within a millisecond of arrivals, and the sets sampled from then on are stamped on the
 *   clock as it stands after it, so the stamps jump by the step once, at the first block after
 *   it, which GetAiClockSteps tells. Steps under 0.1 ms are not taken for steps. Slewing (NTP's
 *   gradual correction) moves both clocks alike and needs nothing. The first stamps of a stream
 *   rest on its first arrivals and settle within a tenth of a second (within 5 ms meanwhile,
 *   1 ms after). Sets the device dropped on its own (its FIFO overflowed) are not counted in
 *   firstSet; the arrivals reveal them by staying late against the line (about 20 ms after the
 *   drop), and from then on the stamps of the sets after them count the lost time (see
 *   GetAiDeviceDropped); a block handed out before that is stamped as if nothing was lost.
 * Both are those of the block this call returned, also when several threads read one index.
 * On failure neither is written. Returns as GetAi. */
ORVEX_API int32_t GetAiStamped(int32_t index, int32_t count, int32_t mask, float *data, int32_t timeoutMs,
                               int64_t *firstSet, int64_t *timeNs);

/* How many unread sample sets full rings have overwritten since the last StartRead or
 * ClearDataFifo. The rings hold 2,000,000 sets; a caller that falls further behind loses the
 * oldest unread ones, exactly these are counted, and the next GetAi goes on with the oldest set
 * kept. Returns the count, or ORVEX_ERR_NOT_OPEN for an index that is not open. */
ORVEX_API int64_t GetAiOverwritten(int32_t index);

/* How many data transfers failed or came back short since the last StartRead. A failed
 * transfer's records are lost; a short one's are decoded, but the device sent less than asked
 * (the short transfer that answers a ClearDataFifo while reading is not counted).
 * Either can shift the channel order (the dealing of records to channels) until the next
 * StartRead: a lost transfer of a stream whose set does not divide the transfer puts the next
 * records on the wrong channels. 0 means the stream arrived whole. Returns the count, or
 * ORVEX_ERR_NOT_OPEN for an index that is not open. */
ORVEX_API int64_t GetAiTransferErrors(int32_t index);

/* How many sample sets the device dropped on its own (its FIFO overflowed while the host took
 * nothing) since the last StartRead: an estimate from the arrival times, as GetAiStamped
 * explains; a transfer delayed on the host, or a device clock a little fast or slow, is not
 * taken for a drop. The dropped sets are not in GetAiStamped's firstSet: the stream goes on with
 * the next set the device kept. Returns the count, or ORVEX_ERR_NOT_OPEN for an index that is not
 * open. */
ORVEX_API int64_t GetAiDeviceDropped(int32_t index);

/* Steps of the system clock (CLOCK_REALTIME set by hand or stepped by NTP) that the stamps of
 * the blocks GetAiStamped handed out on the index since the last StartRead have taken on (see
 * GetAiStamped's timeNs). Call it after each block: when *steps has grown, this block is the
 * first stamped on the clock as it stands after the step, and its stamp lies *lastStepNs off
 * where the block before it leads one to expect. Writes, where the pointer is not null:
 * - *steps: how many steps the blocks handed out have taken on (0 for none);
 * - *lastStepNs: how far the stamps moved at the last of them, in nanoseconds (the new clock
 *   minus the old one: positive when the clock was set forward; the sum of all the steps that
 *   fell between two blocks handed out; 0 for none);
 * - *lastStepSet: the firstSet of the first block stamped after it (-1 for none).
 * Returns ORVEX_OK, or ORVEX_ERR_NOT_OPEN for an index that is not open (nothing written). */
ORVEX_API int32_t GetAiClockSteps(int32_t index, int64_t *steps, int64_t *lastStepNs, int64_t *lastStepSet);

/* How many samples of channel `channel` (0 to 7) were clipped since the last StartRead: samples
 * whose 24-bit code is at full scale, the largest code the device sends (8,388,607, 0x7FFFFF) or
 * the smallest (-8,388,608, 0x800000). The device's converter gives those for every input at or
 * beyond the channel's range, so such a sample says only that the input was at least that far
 * out; on a virtual device in counting mode (orvex_sim.h) the code of every 8,388,608th set is the
 * largest, and those count too. The reader compares the code of every sample it decodes, before
 * scaling, so the count covers every sample that reached the rings (also those later overwritten
 * or emptied by ClearDataFifo), and read after a GetAi it includes every sample that GetAi
 * returned. Channels the stream does not carry count nothing. The counts start at 0 at every
 * StartRead (CalibrateAi, which reads on its own, starts them too) and stay readable after
 * StopRead until the next. Where in a block the clipped samples are follows from the values:
 * see GetAiFullScale. Returns the count (0 or more); ORVEX_ERR_NOT_OPEN not open;
 * ORVEX_ERR_INVALID_ARGUMENT a channel outside 0 to 7. */
ORVEX_API int64_t GetAiClipped(int32_t index, int32_t channel);

/* ---- Calibration -------------------------------------------------------------------------- */

/* Measures gain and offset of channel `selector` (0 to 7) or of all eight (255) against the
 * device's reference for the channel's range (10, 1 or 0.1 V; for 255 channel 0's range serves
 * all) and applies them to every later sample. Each of its two passes (source, then ground)
 * averages a tenth of a second at the sample rate, at most 32,500 samples per channel when all
 * eight are calibrated (260,000 for one), in a buffer of the device's own, so devices calibrate
 * at the same time. Stops a running acquisition; leaves all inputs grounded, the calibrated
 * channels enabled and the rings empty. While it runs, other state changes of the index wait
 * and a GetAi there waits (answering ORVEX_ERR_TIMEOUT when the calibration stops reading);
 * CloseDevice from another thread cuts it short.
 * Returns ORVEX_OK; ORVEX_ERR_NOT_OPEN not open (or closed meanwhile); ORVEX_ERR_INVALID_ARGUMENT
 * a bad selector or a range without reference; ORVEX_ERR_BUSY a calibration of the index still
 * runs; ORVEX_ERR_TIMEOUT a pass timed out; ORVEX_ERR_THREAD its reader thread could not start;
 * ORVEX_ERR_CALIBRATION a channel's means were unusable (equal, not finite, no samples below
 * 10 S/s, or samples at full scale: the reference clipped).
 * On ORVEX_ERR_TIMEOUT, ORVEX_ERR_THREAD and ORVEX_ERR_CALIBRATION the channels concerned keep
 * gain 1.0 and offset 0.0; the other calibrated channels keep their new correction. */
ORVEX_API int32_t CalibrateAi(int32_t index, int32_t selector);

/* The gain and offset the decoder applies to channel `channel` (0 to 7) now: those CalibrateAi
 * measured, or 1.0 and 0.0 for a channel that is not calibrated (or whose calibration failed).
 * A sample in volts is the device's reading times the gain plus the offset. Returns ORVEX_OK;
 * ORVEX_ERR_NOT_OPEN not open; ORVEX_ERR_INVALID_ARGUMENT a channel outside 0 to 7 or a null
 * pointer (nothing written). */
ORVEX_API int32_t GetAiCalibration(int32_t index, int32_t channel, float *gain, float *offset);

/* The volts the two codes at full scale decode to on channel `channel` (0 to 7) now, scaled by its
 * range, gain and offset exactly as the reader scales every sample: *low from the smallest code
 * (-8,388,608), *high from the largest (8,388,607). On the 10 V range without calibration they are
 * -10.000001 and 10.0. A value of a block at or below *low, or at or above *high, was clipped
 * (see GetAiClipped); with a negative gain the two change places. Where the gain and range leave
 * less than one single-precision step between the largest code and the one below it (some gains
 * on the 10 V range, for example), both decode to *high, so the values show a sample of that code
 * as clipped while GetAiClipped, which compares codes, does not count it; the same holds at the
 * bottom. The levels follow SetOrvexAiRange and CalibrateAi, and the reader takes a change from
 * its next transfer on. Returns ORVEX_OK; ORVEX_ERR_NOT_OPEN not open; ORVEX_ERR_INVALID_ARGUMENT
 * a channel outside 0 to 7 or a null pointer (nothing written). */
ORVEX_API int32_t GetAiFullScale(int32_t index, int32_t channel, float *low, float *high);

/* ---- About the library ------------------------------------------------------------------- */

/* A short English text for a result code ("no device attached" for ORVEX_ERR_NO_DEVICE), as
 * strerror gives for errno values: static, never null, "unknown result code" for a code the
 * library never returns. */
ORVEX_API const char *GetOrvexErrorText(int32_t code);

/* Why the last failure met on index `index` (0 to 127) happened, in the words of whoever found
 * out: for a transfer, the USB backend's own (libusb's error name and code, as in
 * "endpoint 0x86: libusb_submit_transfer: LIBUSB_ERROR_NO_DEVICE (-4)", or the virtual device's);
 * for an OpenDevice that failed, why it did (libusb_open's error, another product, a device that
 * another open index holds, ...). Each index keeps its own: also after a failed OpenDevice, and
 * after CloseDevice (what its device failed at last), until an OpenDevice opens it afresh. It is
 * the last failure, which the library may have taken in its stride (a calibration-reference read
 * at OpenDevice that fell back to the nominal values), so ask right after a call failed or a
 * stream ended by itself (GetAi answers ORVEX_ERR_TIMEOUT at once: its device takes no more
 * requests).
 * Copies the text into `text` as snprintf does: at most size - 1 bytes and a terminating zero,
 * nothing for a size of 0 (so (index, NULL, 0) asks for the length). May be called from any
 * thread at any time; it waits for no other call.
 * Returns the text's length in bytes without the terminating zero (size or more when it was
 * cut), 0 when no failure was noted (the text is then empty); ORVEX_ERR_NOT_OPEN an index outside
 * 0 to 127; ORVEX_ERR_INVALID_ARGUMENT a null `text` with `size` above 0, or a negative size. */
ORVEX_API int32_t GetOrvexLastFailure(int32_t index, char *text, int32_t size);

/* The version of the loaded library, "major.minor.patch"; static, never null. */
ORVEX_API const char *GetOrvexVersion(void);

#ifdef __cplusplus
}
#endif

#endif /* ORVEX_H */
