"""Acquisitions written straight to disk for the route benchmarks: chunk
files of equal events, as the storage writer lays them out."""
import struct

METADATA = "params:\n  model: x\n  channels: 1\n  windows: 1\n  samples: 1\nregisters: {}\n"


def write_acquisition(directory, chunks, events_per_chunk=10, size=256):
    directory.mkdir()
    (directory / "metadata.yml").write_text(METADATA)
    event = bytes(range(256)) * (size // 256)
    for n in range(chunks):
        data = struct.pack("<II", 1, 0)
        index = b""
        for _ in range(events_per_chunk):
            index += struct.pack("<II", len(data), len(event))
            data += event
        (directory / f"{n}.bin").write_bytes(data)
        (directory / f"{n}.idx").write_bytes(index)
    return chunks * events_per_chunk
