"""Pixel probes of PNG answers: the size from the header, the pixels decoded by ffmpeg (an
independent decoder) as straight RGBA, rows from the top."""

import struct
import subprocess


class Image:
    def __init__(self, width, height, rgba):
        self.width, self.height, self.rgba = width, height, rgba

    def pixel(self, x, y):
        """(r, g, b, a) at pixel (x, y)."""
        at = 4 * (int(y) * self.width + int(x))
        return tuple(self.rgba[at:at + 4])

    def unit(self, x, y, scale=3):
        """The pixel at the centre of chrome unit (x, y) at `scale` pixels per unit."""
        return self.pixel(x * scale + scale // 2, y * scale + scale // 2)


def read(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    width, height = struct.unpack(">II", data[16:24])
    done = subprocess.run(["ffmpeg", "-v", "error", "-f", "png_pipe", "-i", "-", "-f", "rawvideo", "-pix_fmt", "rgba", "-"],
                          input=data, capture_output=True, timeout=60, check=True)
    assert len(done.stdout) == width * height * 4, (width, height, len(done.stdout))
    return Image(width, height, done.stdout)
