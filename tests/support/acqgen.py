"""Writes synthetic acquisitions and board events for tests and benchmarks.

An acquisition is a directory holding ``metadata.yml`` and numbered chunk
pairs ``N.bin``/``N.idx``:

* ``N.bin``: u32 LE 1, u32 LE M, M bytes of chunk metadata (the text of
  metadata.yml), then the events back to back;
* ``N.idx``: one 8-byte entry per event, u32 LE offset into ``N.bin`` then
  u32 LE length.

The ``encode_*`` functions build one raw event of a board model from its
logical content and return ``(raw_bytes, expected)``, where ``expected`` is
the event dict the parser should give (keys data, window_labels, time,
timing, ecc_errors). Each encoder takes the acquisition's params dict (the
``params`` section of metadata.yml) so settings other than the defaults can
be tried.
"""
from __future__ import annotations

import gzip
import os
import pathlib
import pickle
import struct
from typing import Iterable, Sequence

import yaml

CALIBRATION_FILES = (
    "readout_metadata",
    "pedestals_calibration",
    "timing_calibration",
    "adc2mv_calibration",
)


# --------------------------------------------------------------------------
# Acquisition directories


def metadata_text(params: dict, registers: dict | None = None) -> str:
    """YAML text of metadata.yml with params first, then registers."""
    return yaml.safe_dump(
        {"params": dict(params), "registers": dict(registers or {})},
        sort_keys=False,
    )


def make_params(model: str, channels: int, windows: int, samples: int, **settings) -> dict:
    params = {"model": model, "channels": channels, "windows": windows, "samples": samples}
    params.update(settings)
    return params


def write_chunk(directory: os.PathLike | str, number: int, events: Sequence[bytes],
                chunk_metadata: bytes = b"") -> None:
    """Writes chunk `number` holding `events` in the store's format."""
    directory = pathlib.Path(directory)
    head = struct.pack("<II", 1, len(chunk_metadata)) + chunk_metadata
    offset = len(head)
    entries = bytearray()
    for ev in events:
        entries += struct.pack("<II", offset, len(ev))
        offset += len(ev)
    with open(directory / f"{number}.bin", "wb") as f:
        f.write(head)
        f.write(b"".join(events))
    with open(directory / f"{number}.idx", "wb") as f:
        f.write(entries)


def write_uniform_chunk(directory: os.PathLike | str, number: int, event: bytes, count: int,
                        chunk_metadata: bytes = b"") -> None:
    """Writes chunk `number` holding `count` copies of `event` (fast for big benchmarks)."""
    directory = pathlib.Path(directory)
    head = struct.pack("<II", 1, len(chunk_metadata)) + chunk_metadata
    n = len(event)
    with open(directory / f"{number}.bin", "wb") as f:
        f.write(head)
        block = event * 4096
        left = count
        while left:
            take = min(left, 4096)
            f.write(block if take == 4096 else event * take)
            left -= take
    try:
        import numpy as np
    except ImportError:  # pragma: no cover - numpy is installed with the test tools
        np = None
    with open(directory / f"{number}.idx", "wb") as f:
        if np is not None:
            idx = np.empty((count, 2), dtype="<u4")
            idx[:, 0] = len(head) + n * np.arange(count, dtype=np.uint64)
            idx[:, 1] = n
            f.write(idx.tobytes())
        else:
            f.write(b"".join(struct.pack("<II", len(head) + i * n, n) for i in range(count)))


def write_acquisition(root: os.PathLike | str, params: dict, events: Sequence[bytes] = (),
                      chunk_sizes: Iterable[int] | None = None,
                      registers: dict | None = None,
                      metadata: str | None = None) -> pathlib.Path:
    """Creates the acquisition directory `root` with its metadata and chunks.

    `chunk_sizes` gives the number of events of each chunk (the default puts
    all events into chunk 0; no chunk is written when there are no events).
    `metadata` replaces the generated metadata.yml text.
    """
    root = pathlib.Path(root)
    root.mkdir(parents=True, exist_ok=True)
    text = metadata if metadata is not None else metadata_text(params, registers)
    (root / "metadata.yml").write_text(text, encoding="utf-8")
    events = list(events)
    if chunk_sizes is None:
        chunk_sizes = [len(events)] if events else []
    chunk_sizes = list(chunk_sizes)
    if sum(chunk_sizes) != len(events):
        raise ValueError("chunk sizes do not add up to the number of events")
    start = 0
    for number, size in enumerate(chunk_sizes):
        write_chunk(root, number, events[start:start + size], text.encode())
        start += size
    return root


def write_calibration(root: os.PathLike | str, kind: str, value=None, *, raw: bytes | None = None,
                      protocol: int = pickle.HIGHEST_PROTOCOL) -> None:
    """Writes a calibration file: gzip of the pickle of `value`, or `raw` bytes as they are."""
    if kind not in CALIBRATION_FILES:
        raise ValueError(f"unknown calibration file {kind!r}")
    data = raw if raw is not None else gzip.compress(pickle.dumps(value, protocol=protocol))
    (pathlib.Path(root) / kind).write_bytes(data)


# --------------------------------------------------------------------------
# Shared helpers of the encoders


def _setting(params: dict, key: str, default: int) -> int:
    value = params.get(key, default)
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        return default
    return value


def be_bytes(words: Iterable[int]) -> bytes:
    words = list(words)
    return struct.pack(f">{len(words)}H", *words)


def le_bytes(words: Iterable[int]) -> bytes:
    words = list(words)
    return struct.pack(f"<{len(words)}H", *words)


def fill_times(labels: list[list[int]], channels: int, windows: int, samples: int) -> list[list[int]]:
    """The time axis of channels 0..channels-1 from their window labels."""
    times: list[list[int]] = [[] for _ in labels]
    for ch in range(min(channels, len(labels))):
        if not labels[ch]:
            continue
        first = labels[ch][0]
        out = times[ch]
        for lab in labels[ch]:
            d = (lab + windows if lab < first else lab) - first
            out.extend((d * samples + k) % 65536 for k in range(samples))
    return times


def _event(data, labels, params, timing=None, ecc=None, time=None) -> dict:
    if time is None:
        time = fill_times(labels, params["channels"], params["windows"], params["samples"])
    return {
        "data": [[float(v) for v in ch] for ch in data],
        "window_labels": labels,
        "time": time,
        "timing": timing,
        "ecc_errors": ecc,
    }


def sample_value(channel: int, window: int, k: int, bits: int = 12) -> int:
    """A deterministic sample pattern that differs per channel, window and sample."""
    return (channel * 131 + window * 17 + k * 7 + 1) % (1 << bits)


# --------------------------------------------------------------------------
# Encoders, one per parser family.
#
# `chips`/`windows` arguments list the windows to send; every window is given
# as (channel, label) and gets its samples from sample_value().


def encode_brisel(params: dict, chips: Sequence[tuple[int, Sequence[tuple[int, int]]]]):
    """chips: [(chip_number, [(channel_in_chip, label), ...]), ...]; default settings only."""
    channels, samples = params["channels"], params["samples"]
    per_chip = channels // _setting(params, "num_chips", 2)
    n_chip_headers = _setting(params, "n_chip_headers", 3)
    data = [[] for _ in range(channels)]
    labels = [[] for _ in range(channels)]
    words: list[int] = []
    for chip, wins in chips:
        words.append(chip << 12)
        words.extend([0] * (n_chip_headers - 1))
        for chan, label in wins:
            words.append((chan << 8) | label)
            ch = chan + chip * per_chip
            vals = [sample_value(ch, label, k) for k in range(samples)]
            words.extend(vals)
            data[ch].extend(vals)
            labels[ch].append(label)
        words.append(0xFFFF)
    return be_bytes(words), _event(data, labels, params)


def encode_lorim96(params: dict, chips: Sequence[tuple[int, Sequence[tuple[int, int]]]] | None = None):
    """chips: [(chip_number, [(channel_in_chip, first_window), ...]), ...].

    Each chip must list exactly channels/num_chips blocks. The default is a
    full event: every chip, every channel, first window 0.
    """
    channels, windows, samples = params["channels"], params["windows"], params["samples"]
    num_chips = _setting(params, "num_chips", 6)
    per_chip = channels // num_chips
    if chips is None:
        chips = [(c, [(k, 0) for k in range(per_chip)]) for c in range(num_chips)]
    data = [[] for _ in range(96)]
    labels = [[] for _ in range(96)]
    out = bytearray()
    for chip, blocks in chips:
        if len(blocks) != per_chip:
            raise ValueError("a lorim96 chip holds channels/num_chips blocks")
        out.append(chip & 0x3F)
        words: list[int] = []
        for chan, first in blocks:
            ch = chan + chip * per_chip
            words.append((chan << 8) | first)
            vals = [sample_value(ch, w, k, bits=10) for w in range(windows) for k in range(samples)]
            words.extend((~v) & 0xFFFF for v in vals)
            words.append(0)
            data[ch].extend(vals)
            labels[ch].extend((first + i) % windows for i in range(windows))
        out += le_bytes(words)
        out += b"\x00\x00\x00"
    out += b"\x00\x00"
    return bytes(out), _event(data, labels, params, ecc=[[] for _ in range(96)])


def encode_sorrikv1(params: dict, packets: Sequence[tuple[int, Sequence[tuple[int, int]]]]):
    """packets: [(board_number, [(channel_in_packet, label)] * 4), ...]; default settings."""
    channels, samples = params["channels"], params["samples"]
    data = [[] for _ in range(channels)]
    labels = [[] for _ in range(channels)]
    out = bytearray()
    for board, blocks in packets:
        if len(blocks) != 4:
            raise ValueError("a sorrikv1 packet holds four window blocks")
        words = [board] + [0] * 6
        for chan, label in blocks:
            ch = board * 4 + chan
            vals = [sample_value(ch, label, k, bits=16) for k in range(samples)]
            words += [label, chan] + vals
            data[ch].extend(vals)
            labels[ch].append(label)
        words += [0, 0]  # the packet's last word and its footer
        out += be_bytes(words)
    return bytes(out), _event(data, labels, params)


def encode_tolvanev3(params: dict, windows_list: Sequence[Sequence[tuple[int, int]]]):
    """windows_list: one entry per window, each [(channel, label)] * c; default settings."""
    channels, samples = params["channels"], params["samples"]
    data = [[] for _ in range(channels)]
    labels = [[] for _ in range(channels)]
    words = [0, 0, 0]
    for blocks in windows_list:
        for chan, label in blocks:
            words.append(((chan << 10) & 0x0C00) | ((label << 1) & 0x03FE))
            vals = [sample_value(chan, label, k) for k in range(samples)]
            words.extend(v << 1 for v in vals)
            data[chan].extend(vals)
            labels[chan].append(label)
        words.append(0)  # the window's trailing word
    words.append(0)  # footer
    return be_bytes(words), _event(data, labels, params)


def encode_pexa16(params: dict, blocks: Sequence[tuple[int, int]] | None = None):
    """blocks: [(channel, first_window)] * channels; default settings."""
    channels, windows, samples = params["channels"], params["windows"], params["samples"]
    if blocks is None:
        blocks = [(c, 0) for c in range(channels)]
    data = [[] for _ in range(channels)]
    labels = [[] for _ in range(channels)]
    words: list[int] = []
    for chan, first in blocks:
        words.append((chan << 8) | first)
        vals = [sample_value(chan, w, k, bits=10) for w in range(windows) for k in range(samples)]
        words.extend((~v) & 0xFFFF for v in vals)
        words.append(0)
        data[chan].extend(vals)
        labels[chan].extend((first + i) % windows for i in range(windows))
    return b"\xA5" + le_bytes(words) + b"\x00\x00", _event(data, labels, params)


def encode_quelixv3(params: dict, active: Sequence[int], rounds: int, label_of=None):
    """`rounds` windows for each channel in `active` (sorted), dealt round-robin; defaults."""
    channels, samples = params["channels"], params["samples"]
    active = sorted(active)
    label_of = label_of or (lambda i: i % 256)
    data = [[] for _ in range(channels)]
    labels = [[] for _ in range(channels)]
    words = [0, 0, 0]
    for i in range(rounds * len(active)):
        chan = active[i % len(active)]
        label = label_of(i)
        words.append(((chan << 9) & 0x0600) | ((label << 1) & 0x01FE))
        vals = [sample_value(chan, label, k) for k in range(samples)]
        words.extend(v << 1 for v in vals)
        data[chan].extend(vals)
        labels[chan].append(label)
    words.append(0)
    return be_bytes(words), _event(data, labels, params)


def encode_quelixv3s(params: dict, windows_list: Sequence[Sequence[tuple[int, int]]]):
    """windows_list: one entry per window, each [(channel, label)] * c; default settings."""
    channels, samples = params["channels"], params["samples"]
    data = [[] for _ in range(channels)]
    labels = [[] for _ in range(channels)]
    words = [0, 0, 0]
    for blocks in windows_list:
        for chan, label in blocks:
            words.append(((chan << 8) & 0x0300) | (label & 0xFF))
            vals = [sample_value(chan, label, k, bits=13) for k in range(samples)]
            words.extend(vals)
            data[chan].extend(vals)
            labels[chan].append(label)
    words.append(0)
    return be_bytes(words), _event(data, labels, params)


def encode_vindelv1(params: dict, packets: Sequence[tuple[int, int, int]]):
    """packets: [(channel, timestamp, label), ...]; default settings (37-word packets)."""
    channels, samples = params["channels"], params["samples"]
    if samples != 32:
        raise ValueError("the default vindel packet carries 32 samples")
    data = [[] for _ in range(channels)]
    labels = [[] for _ in range(channels)]
    timing = [[] for _ in range(channels)]
    words: list[int] = []
    for chan, ts, label in packets:
        vals = [1 + sample_value(chan, label, k) for k in range(samples)]
        words += [chan, (ts >> 12) & 0xFFF, ts & 0xFFF, label] + vals + [0xFA5A]
        data[chan].extend(vals)
        labels[chan].append(label)
        timing[chan].append(ts)
    firsts = [t[0] for t in timing if t]
    t0 = min(firsts) if firsts else 0
    time = [[] for _ in range(channels)]
    for ch in range(channels):
        if labels[ch]:
            d = timing[ch][0] - t0
            start, end = (d * samples) % 65536, ((d + len(labels[ch])) * samples) % 65536
            time[ch] = list(range(start, end)) if end > start else []
    return be_bytes(words), _event(data, labels, params, timing=timing, time=time)


# One small, valid (params, encoder call) per model of the model table.
def sample_event(model: str):
    """Returns (params, raw_bytes, expected_dict) of a small valid event of `model`."""
    if model in ("brisel_brisa", "brisel_quelix"):
        p = make_params(model, 8, 16, 4)
        raw, exp = encode_brisel(p, [(0, [(0, 3), (2, 4)]), (1, [(1, 15), (1, 0)])])
    elif model == "lorim96":
        p = make_params(model, 12, 4, 2)
        raw, exp = encode_lorim96(p, [(c, [(0, c % 4), (1, 3)]) for c in range(6)])
    elif model in ("sorrik", "mora-c10-8"):
        p = make_params(model, 8, 8, 3)
        raw, exp = encode_sorrikv1(p, [(0, [(0, 5), (1, 5), (2, 6), (3, 6)]),
                                       (1, [(0, 7), (3, 7), (0, 0), (3, 1)])])
    elif model == "tolvanev3":
        p = make_params(model, 4, 8, 3)
        raw, exp = encode_tolvanev3(p, [[(c, w + 2) for c in range(4)] for w in range(3)])
    elif model == "pexa16":
        p = make_params(model, 3, 4, 2)
        raw, exp = encode_pexa16(p, [(2, 1), (0, 3), (1, 0)])
    elif model in ("quelixv3", "brisav2"):
        p = make_params(model, 4, 8, 3)
        raw, exp = encode_quelixv3(p, [0, 2, 3], 3, label_of=lambda i: (i // 3 + 6) % 8)
    elif model == "quelixv3s":
        p = make_params(model, 4, 8, 3)
        raw, exp = encode_quelixv3s(p, [[(c, w + 1) for c in range(4)] for w in range(2)])
    elif model in ("vindelv2_eval", "vindelv1_evalr2", "vindelv2_evalr1", "vindelv2_evalr2"):
        p = make_params(model, 4, 8, 32)
        raw, exp = encode_vindelv1(p, [(1, 100, 3), (3, 102, 4), (1, 101, 4)])
    else:
        raise ValueError(f"no sample event for model {model!r}")
    return p, raw, exp


MODELS = (
    "sorrik", "mora-c10-8", "pexa16", "brisav2", "quelixv3", "quelixv3s", "lorim96",
    "tolvanev3", "brisel_brisa", "brisel_quelix", "vindelv2_eval", "vindelv1_evalr2",
    "vindelv2_evalr1", "vindelv2_evalr2",
)
