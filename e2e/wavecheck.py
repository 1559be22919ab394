"""Reading 8 kHz mono WAV files and comparing what a callee recorded with the message sent.

Python 3 standard library only. Samples are plain lists of ints (16-bit linear).
"""

import itertools
import math
import operator
import struct

FRAME = 240  # samples in one 30 ms packet at 8000 Hz
QUIET = 64.0 ** 2  # mean square of a quiet frame: about -54 dBFS


def alaw_to_linear(byte):
    """G.711 A-law byte to a 16-bit linear sample (ITU-T G.711 decoding rule)."""
    a = byte ^ 0x55
    t = (a & 0x0F) << 4
    seg = (a & 0x70) >> 4
    if seg == 0:
        t += 8
    elif seg == 1:
        t += 0x108
    else:
        t += 0x108
        t <<= seg - 1
    return t if a & 0x80 else -t


_ALAW = [alaw_to_linear(b) for b in range(256)]


def read_wav(path):
    """Returns (format code, samples) of a RIFF WAVE file of 16-bit PCM (1) or A-law (6).

    The data size stored in the header is trusted only when the file really holds that
    much: a recorder that was stopped before it rewrote its header still gives its data.
    """
    with open(path, "rb") as f:
        data = f.read()
    if data[0:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError("%s: not a WAV file" % path)
    pos, fmt, payload = 12, None, None
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        body = pos + 8
        if cid == b"fmt ":
            code, channels, rate = struct.unpack("<HHI", data[body:body + 8])
            bits = struct.unpack("<H", data[body + 14:body + 16])[0]
            if channels != 1 or rate != 8000:
                raise ValueError("%s: %d channels at %d Hz, not 8 kHz mono" % (path, channels, rate))
            fmt = (code, bits)
        elif cid == b"data":
            end = body + size if 0 < size and body + size <= len(data) else len(data)
            payload = data[body:end]
            break
        pos = body + size + (size & 1)
    if fmt is None or payload is None:
        raise ValueError("%s: no fmt or data chunk" % path)
    code, bits = fmt
    if code == 1 and bits == 16:
        n = len(payload) // 2
        return 1, list(struct.unpack("<%dh" % n, payload[:2 * n]))
    if code == 6 and bits == 8:
        return 6, [_ALAW[b] for b in payload]
    raise ValueError("%s: format %d with %d bits is neither 16-bit PCM nor A-law" % (path, code, bits))


def _dot(a, b):
    return sum(map(operator.mul, a, b))


def _lag_score(src, rec, lag, src_energy, rec_squares):
    """Correlation of src with rec shifted by lag (rec[i + lag] ~ src[i]), normalised by
    the energy of the whole of src, so that a short overlap at an extreme lag cannot
    score high by chance. rec_squares: running sums of rec's squares (one more item
    than rec), for the energy of any slice of it."""
    lo = max(0, -lag)
    hi = min(len(src), len(rec) - lag)
    if hi - lo <= 0:
        return 0.0
    den = math.sqrt(src_energy * (rec_squares[hi + lag] - rec_squares[lo + lag]))
    return _dot(itertools.islice(src, lo, hi), itertools.islice(rec, lo + lag, hi + lag)) / den if den else 0.0


def _running_squares(x):
    return [0] + list(itertools.accumulate(v * v for v in x))


def best_lag(src, rec, max_lag=16000):
    """The shift of rec against src with the highest correlation: a coarse search on
    signals decimated by 8, then a fine one around the coarse answer. The coarse search
    looks within 0.25 s first, and further only when nothing there correlates well."""
    step = 8
    ds = [sum(src[i:i + step]) for i in range(0, len(src), step)]
    dr = [sum(rec[i:i + step]) for i in range(0, len(rec), step)]
    de, dq = _dot(ds, ds), _running_squares(dr)
    score = lambda l: _lag_score(ds, dr, l, de, dq)
    near = min(max_lag, 2000) // step
    coarse = max(range(-near, near + 1), key=score)
    if score(coarse) < 0.9:
        coarse = max(range(-max_lag // step, max_lag // step + 1), key=score)
    e, q = _dot(src, src), _running_squares(rec)
    return max(range(coarse * step - 2 * step, coarse * step + 2 * step + 1),
               key=lambda l: _lag_score(src, rec, l, e, q))


def _frame_matches(s, r):
    """A recorded frame stands for its source frame when the difference is small next to
    the source's own energy (A-law coding leaves about 35 dB), or, for a quiet source
    frame, when the recording is quiet as well."""
    if len(r) < len(s):
        return False
    es = _dot(s, s)
    err = math.fsum((x - y) ** 2 for x, y in zip(s, r))
    quiet = QUIET * len(s)
    if es < quiet:
        return err < quiet
    return err < 0.1 * es


def _anchor(src, rec, fallback, max_lag=16000):
    """The shift at which the first voiced source frame that reached the recording
    stands there, found sample by sample; fallback when none is found."""
    tries = 0
    for k in range((len(src)) // FRAME):
        s = src[k * FRAME:(k + 1) * FRAME]
        es = _dot(s, s)
        if es < QUIET * FRAME:
            continue
        allowed = 0.1 * es
        for p in range(max(0, k * FRAME - max_lag), min(len(rec) - FRAME, k * FRAME + max_lag) + 1):
            # The error of the first samples already rules most places out.
            if math.fsum((x - y) ** 2 for x, y in zip(s[:16], rec[p:p + 16])) >= allowed:
                continue
            if _frame_matches(s, rec[p:p + FRAME]):
                return p - k * FRAME
        tries += 1
        if tries == 10:
            break
    return fallback


def compare(src, rec, fit_gain=False):
    """Aligns rec with src and measures how faithfully rec carries src.

    Returns a dict: lag (samples of rec before src starts), correlation over the whole
    source (a recording that stops early counts as silence there), frames (30 ms frames
    of the source), missing (indexes of source frames not found in the recording),
    received_frames (the others), recorded_frames (length of the recording in frames),
    pieced_correlation (the correlation of the source with the frames found, each at its
    own place, the missing ones silent: what survives of the message after losses).
    A quiet source frame is found wherever the recording is quiet, so a lost quiet frame
    shows only in recorded_frames. gain_db is the level of the recording against the
    source (least squares over the aligned signals). With fit_gain, the recording is
    brought to the source's level before its frames are looked for: for a source that
    is only a reference (another program's conversion of the same file), whose level
    may differ slightly.
    """
    lag = best_lag(src, rec)
    padded = lambda i: rec[i] if 0 <= i < len(rec) else 0
    aligned = [padded(i + lag) for i in range(len(src))]
    energy = _dot(src, src)
    den = math.sqrt(energy * _dot(aligned, aligned))
    corr = _dot(src, aligned) / den if den else 0.0
    gain = _dot(src, aligned) / energy if energy else 0.0
    if fit_gain and gain > 0:
        rec = [x / gain for x in rec]
    frames = (len(src) + FRAME - 1) // FRAME
    # Each source frame is looked for at its place, following the shift of the frames
    # before it: a lost packet makes the recording close up by whole frames, and the
    # global alignment may have locked onto either side of such a gap.
    shift = _anchor(src, rec, lag)
    missing, pieced = [], []
    order = [0] + [d for j in range(1, 41) for d in (-j, j)]
    for k in range(frames):
        s = src[k * FRAME:(k + 1) * FRAME]
        # Nearest places first; further off when the alignment has slipped by several
        # frames (quiet stretches match anywhere, and losses close the recording up).
        # A quiet frame matches any quiet stretch: it is looked for near its place only,
        # and the alignment follows the frames that carry sound.
        voiced = _dot(s, s) >= QUIET * len(s)
        for j in order if voiced else order[:11]:
            at = k * FRAME + shift + j * FRAME
            if at >= 0 and _frame_matches(s, rec[at:at + len(s)]):
                if voiced:
                    shift += j * FRAME
                pieced += rec[at:at + len(s)]
                break
        else:
            missing.append(k)
            pieced += [0] * len(s)
    den = math.sqrt(_dot(src, src) * _dot(pieced, pieced))
    pieced_corr = _dot(src, pieced) / den if den else 0.0
    return {
        "lag": lag,
        "correlation": corr,
        "frames": frames,
        "missing": missing,
        "received_frames": frames - len(missing),
        "pieced_correlation": pieced_corr,
        "recorded_frames": len(rec) / FRAME,
        "gain_db": 20 * math.log10(gain) if gain > 0 else float("-inf"),
    }
