"""Where a FLAC file's whole frames end, and a view of the file that libsndfile reads to there.

The FLAC encoder writes whole frames as it goes and the total of sets into STREAMINFO only when
the file is finished. A recording whose writer was killed says 0 sets there, and a file cut
short ends inside a frame; libsndfile reads neither to its end. Each frame carries its number
and a CRC-16 of all its bytes, so the last whole frame is found from the end of the file, and
libsndfile is given the file up to that frame with STREAMINFO counting the sets it holds.
"""

import io
import os
import re
from typing import NamedTuple

_SIGNATURE = b"fLaC"
_STREAMINFO_AT = 8  # after the signature and the first metadata block's header
_STREAMINFO_SIZE = 34
_LAST_BLOCK = 0x80
_FRAME_SYNC = re.compile(b"\xff[\xf8\xf9]")
_LONGEST_SEARCH = 64 << 20  # bytes from the end in which the last whole frame is looked for


def _crc_table(polynomial, width):
    top, mask = 1 << (width - 1), (1 << width) - 1
    table = []
    for byte in range(256):
        crc = byte << (width - 8)
        for _ in range(8):
            crc = ((crc << 1) ^ polynomial) & mask if crc & top else (crc << 1) & mask
        table.append(crc)
    return table


_CRC8 = _crc_table(0x07, 8)
_CRC16 = _crc_table(0x8005, 16)


def _crc8(data):
    crc = 0
    for byte in data:
        crc = _CRC8[crc ^ byte]
    return crc


def _crc16(data):
    crc, table = 0, _CRC16
    for byte in data:
        crc = ((crc << 8) & 0xFFFF) ^ table[(crc >> 8) ^ byte]
    return crc


class StreamInfo(NamedTuple):
    """What STREAMINFO says, and where the frames start."""

    max_block: int  # sets per frame (the last frame may hold fewer)
    max_frame_bytes: int  # 0: not known
    channels: int
    bits: int
    total_sets: int  # 0: not known (a file whose writer did not finish it, or one of no sets)
    frames_start: int  # the offset of the first frame, after the metadata blocks


class WholeFrames(NamedTuple):
    """How far a FLAC file holds whole frames."""

    end: int  # the offset just past the last whole frame (frames_start when there is none)
    sets: int  # the sets in the frames up to there
    size: int  # the file's size


def stream_info(file, path):
    """The STREAMINFO of the open binary ``file``; ValueError naming ``path`` for a file that is
    not FLAC (no signature, no STREAMINFO first, metadata cut short)."""
    file.seek(0)
    head = file.read(_STREAMINFO_AT + _STREAMINFO_SIZE)
    if not head.startswith(_SIGNATURE):
        raise ValueError("%s: no fLaC signature: not a FLAC file" % path)
    if len(head) < _STREAMINFO_AT + _STREAMINFO_SIZE:
        raise ValueError("%s: the FLAC header is cut short (%d bytes)" % (path, len(head)))
    if head[4] & 0x7F != 0 or int.from_bytes(head[5:8], "big") != _STREAMINFO_SIZE:
        raise ValueError("%s: the first FLAC metadata block is not a STREAMINFO of 34 bytes" % path)
    info = head[_STREAMINFO_AT:]
    packed = int.from_bytes(info[10:18], "big")  # rate 20 bits, channels 3, bits 5, total 36
    size = os.fstat(file.fileno()).st_size
    offset, last = _STREAMINFO_AT + _STREAMINFO_SIZE, head[4] & _LAST_BLOCK
    while not last:
        header = file.read(4)
        if len(header) < 4:
            raise ValueError("%s: the FLAC metadata is cut short at byte %d" % (path, offset))
        offset += 4 + int.from_bytes(header[1:4], "big")
        if offset > size or header[0] & 0x7F == 127:
            raise ValueError("%s: a FLAC metadata block at byte %d is damaged" % (path, offset))
        last = header[0] & _LAST_BLOCK
        file.seek(offset)
    max_block = int.from_bytes(info[2:4], "big")
    if max_block < 16:
        raise ValueError("%s: STREAMINFO says frames of %d sets, not a FLAC stream" % (path, max_block))
    return StreamInfo(max_block=max_block, max_frame_bytes=int.from_bytes(info[7:10], "big"),
                      channels=((packed >> 41) & 7) + 1, bits=((packed >> 36) & 31) + 1,
                      total_sets=packed & ((1 << 36) - 1), frames_start=offset)


# The leading byte of a frame's coded number says its length: below each bound, that many
# bytes (0: a byte that cannot lead).
_NUMBER_LENGTHS = ((0x80, 1), (0xC0, 0), (0xE0, 2), (0xF0, 3), (0xF8, 4), (0xFC, 5), (0xFE, 6), (0xFF, 7), (0x100, 0))


def _frame_header(data, at, max_block):
    """(the frame's first set number or its frame number, whether it is a set number, its sets)
    for a frame header at ``at`` in ``data`` that is well formed with a right CRC-8; None
    otherwise."""
    if at + 16 > len(data):
        return None
    variable = bool(data[at + 1] & 1)
    block_code, rate_code = data[at + 2] >> 4, data[at + 2] & 15
    channel_code, size_code = data[at + 3] >> 4, (data[at + 3] >> 1) & 7
    if block_code == 0 or rate_code == 15 or channel_code > 10 or size_code == 3 or data[at + 3] & 1:
        return None
    lead = data[at + 4]
    length = next(length for bound, length in _NUMBER_LENGTHS if lead < bound)
    if length == 0:
        return None
    number = lead if length == 1 else lead & (0x7F >> length)
    for byte in data[at + 5:at + 4 + length]:
        if byte & 0xC0 != 0x80:
            return None
        number = (number << 6) | (byte & 0x3F)
    following = at + 4 + length
    if block_code == 6:
        sets, following = data[following] + 1, following + 1
    elif block_code == 7:
        sets, following = int.from_bytes(data[following:following + 2], "big") + 1, following + 2
    elif block_code == 1:
        sets = 192
    elif block_code <= 5:
        sets = 576 << (block_code - 2)
    else:
        sets = 256 << (block_code - 8)
    following += 1 if rate_code == 12 else 2 if rate_code in (13, 14) else 0
    if sets > max_block or _crc8(data[at:following]) != data[following]:
        return None
    return number, variable, sets


def whole_frames(file, info):
    """Where the last whole frame of the open binary ``file`` ends and the sets up to there."""
    size = os.fstat(file.fileno()).st_size
    if size <= info.frames_start:
        return WholeFrames(info.frames_start, 0, size)
    longest_frame = info.max_frame_bytes or info.max_block * info.channels * 8 + 1024
    reach = 4 * longest_frame + (64 << 10)
    while True:
        start = max(info.frames_start, size - reach)
        file.seek(start)
        data = file.read(size - start)
        found = _last_whole_frame(data, start, size, longest_frame, info)
        if found is not None:
            return found
        if start == info.frames_start or reach >= _LONGEST_SEARCH:
            return WholeFrames(info.frames_start, 0, size)
        reach *= 4


def _last_whole_frame(data, start, size, longest_frame, info):
    """The last frame in ``data`` (the file's bytes from ``start`` to its end) whose CRC-16 is
    right, as WholeFrames; None when there is none."""
    headers = []
    for match in _FRAME_SYNC.finditer(data):
        header = _frame_header(data, match.start(), info.max_block)
        if header is not None:
            headers.append((match.start(), header))
    ends = [at for at, _ in headers[1:]] + [len(data)]
    for index in range(len(headers) - 1, -1, -1):
        at, (number, variable, sets) = headers[index]
        for end in ends[index:]:
            if end - at > longest_frame:
                break
            if end - at > 2 and _crc16(data[at:end - 2]) == int.from_bytes(data[end - 2:end], "big"):
                first_set = number if variable else number * info.max_block
                return WholeFrames(start + end, first_set + sets, size)
    return None


class TrimmedFlac(io.RawIOBase):
    """A read-only view of a FLAC file up to ``end``, its STREAMINFO counting ``sets`` (and its
    MD5 cleared, as that sum covers the frames that are not there)."""

    def __init__(self, path, end, sets):
        super().__init__()
        self._file = open(path, "rb")
        self._end, self._position = end, 0
        self._file.seek(_STREAMINFO_AT)
        info = bytearray(self._file.read(_STREAMINFO_SIZE))
        info[13] = (info[13] & 0xF0) | ((sets >> 32) & 0x0F)
        info[14:18] = (sets & 0xFFFFFFFF).to_bytes(4, "big")
        info[18:34] = bytes(16)
        self._patch = bytes(info)

    def readable(self):
        return True

    def seekable(self):
        return True

    def tell(self):
        return self._position

    def seek(self, offset, whence=io.SEEK_SET):
        base = {io.SEEK_SET: 0, io.SEEK_CUR: self._position, io.SEEK_END: self._end}[whence]
        self._position = max(0, min(self._end, base + offset))
        return self._position

    def readinto(self, buffer):
        view = memoryview(buffer).cast("B")
        count = max(0, min(len(view), self._end - self._position))
        self._file.seek(self._position)
        got = self._file.readinto(view[:count])
        patch_from, patch_to = _STREAMINFO_AT, _STREAMINFO_AT + _STREAMINFO_SIZE
        low, high = max(self._position, patch_from), min(self._position + got, patch_to)
        if low < high:
            view[low - self._position:high - self._position] = self._patch[low - patch_from:high - patch_from]
        self._position += got
        return got

    def close(self):
        self._file.close()
        super().close()
