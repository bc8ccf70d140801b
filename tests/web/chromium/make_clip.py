#!/usr/bin/env python3
"""Writes the demo's video, examples/demo/www/media/clip.mp4, without any encoder installed.

The clip is H.264 Constrained Baseline in an MP4 file (moov before mdat, so a browser can start
and seek without reading to the end): 160x128 pixels, 10 frames per second, 10 seconds. Each
second starts with a key frame (an IDR picture of I_PCM macroblocks, i.e. raw samples) followed by
nine P pictures that skip every macroblock (repeat the key frame). Second s shows a grey of luma
GREY_BASE + s * GREY_STEP with a white bar whose length grows with s, so a test can read back
which second a seek landed on from the centre pixel.

Usage: make_clip.py [OUTPUT]   (default: the demo's media folder)
"""
import os
import struct
import sys

WIDTH, HEIGHT = 160, 128
FPS = 10
SECONDS = 10
TIMESCALE = 1000
GREY_BASE, GREY_STEP = 40, 18
BAR_LUMA = 235
NEUTRAL_CHROMA = 128
MB = 16
MB_COLUMNS, MB_ROWS = WIDTH // MB, HEIGHT // MB
LOG2_MAX_FRAME_NUM = 8
I_PCM_MB_TYPE = 25
SLICE_TYPE_P, SLICE_TYPE_I = 5, 7  # "all slices of the picture have this type"
NAL_SLICE, NAL_IDR, NAL_SPS, NAL_PPS = 1, 5, 7, 8
PROFILE_BASELINE, CONSTRAINTS, LEVEL = 66, 0xC0, 30  # constraint_set0 + set1: Constrained Baseline

DEFAULT_OUTPUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                              "examples", "demo", "www", "media", "clip.mp4")


class BitWriter:
    def __init__(self):
        self.bits = []

    def u(self, count, value):
        self.bits += [(value >> (count - 1 - i)) & 1 for i in range(count)]

    def ue(self, value):  # Exp-Golomb, H.264 9.1
        code = value + 1
        self.u(code.bit_length() - 1, 0)
        self.u(code.bit_length(), code)

    def se(self, value):
        self.ue(2 * value - 1 if value > 0 else -2 * value)

    def align_zero(self):
        while len(self.bits) % 8:
            self.bits.append(0)

    def byte(self, value):
        assert len(self.bits) % 8 == 0
        self.u(8, value)

    def trailing(self):  # rbsp_trailing_bits
        self.u(1, 1)
        self.align_zero()

    def payload(self):
        return bytes(int("".join(map(str, self.bits[i:i + 8])), 2) for i in range(0, len(self.bits), 8))


def nal_unit(ref_idc, unit_type, rbsp):
    """Header byte plus the RBSP with emulation-prevention bytes (H.264 7.4.1)."""
    out = bytearray([(ref_idc << 5) | unit_type])
    zeros = 0
    for value in rbsp:
        if zeros >= 2 and value <= 3:
            out.append(3)
            zeros = 0
        out.append(value)
        zeros = zeros + 1 if value == 0 else 0
    return bytes(out)


def sequence_parameter_set():
    bits = BitWriter()
    bits.u(8, PROFILE_BASELINE)
    bits.u(8, CONSTRAINTS)
    bits.u(8, LEVEL)
    bits.ue(0)  # seq_parameter_set_id
    bits.ue(LOG2_MAX_FRAME_NUM - 4)
    bits.ue(2)  # pic_order_cnt_type 2: output order = decoding order
    bits.ue(1)  # max_num_ref_frames
    bits.u(1, 0)  # gaps_in_frame_num_value_allowed_flag
    bits.ue(MB_COLUMNS - 1)
    bits.ue(MB_ROWS - 1)
    bits.u(1, 1)  # frame_mbs_only_flag
    bits.u(1, 1)  # direct_8x8_inference_flag
    bits.u(1, 0)  # frame_cropping_flag
    bits.u(1, 0)  # vui_parameters_present_flag
    bits.trailing()
    return nal_unit(3, NAL_SPS, bits.payload())


def picture_parameter_set():
    bits = BitWriter()
    bits.ue(0)  # pic_parameter_set_id
    bits.ue(0)  # seq_parameter_set_id
    bits.u(1, 0)  # entropy_coding_mode_flag: CAVLC
    bits.u(1, 0)  # bottom_field_pic_order_in_frame_present_flag
    bits.ue(0)  # num_slice_groups_minus1
    bits.ue(0)  # num_ref_idx_l0_default_active_minus1
    bits.ue(0)  # num_ref_idx_l1_default_active_minus1
    bits.u(1, 0)  # weighted_pred_flag
    bits.u(2, 0)  # weighted_bipred_idc
    bits.se(0)  # pic_init_qp_minus26
    bits.se(0)  # pic_init_qs_minus26
    bits.se(0)  # chroma_qp_index_offset
    bits.u(1, 1)  # deblocking_filter_control_present_flag
    bits.u(1, 0)  # constrained_intra_pred_flag
    bits.u(1, 0)  # redundant_pic_cnt_present_flag
    bits.trailing()
    return nal_unit(3, NAL_PPS, bits.payload())


def slice_header(bits, idr, frame_num, idr_pic_id):
    bits.ue(0)  # first_mb_in_slice
    bits.ue(SLICE_TYPE_I if idr else SLICE_TYPE_P)
    bits.ue(0)  # pic_parameter_set_id
    bits.u(LOG2_MAX_FRAME_NUM, frame_num)
    if idr:
        bits.ue(idr_pic_id)
    else:
        bits.u(1, 0)  # num_ref_idx_active_override_flag
        bits.u(1, 0)  # ref_pic_list_modification_flag_l0
    if idr:
        bits.u(1, 0)  # no_output_of_prior_pics_flag
        bits.u(1, 0)  # long_term_reference_flag
    else:
        bits.u(1, 0)  # adaptive_ref_pic_marking_mode_flag
    bits.se(0)  # slice_qp_delta
    bits.ue(1)  # disable_deblocking_filter_idc: off


def luma_of(second, x, y):
    bar_top, bar_length = HEIGHT - 24, (second + 1) * WIDTH // SECONDS
    if y >= bar_top and x < bar_length:
        return BAR_LUMA
    return GREY_BASE + second * GREY_STEP


def key_frame(second, idr_pic_id):
    bits = BitWriter()
    slice_header(bits, True, 0, idr_pic_id)
    for mb_y in range(MB_ROWS):
        for mb_x in range(MB_COLUMNS):
            bits.ue(I_PCM_MB_TYPE)
            bits.align_zero()
            for y in range(MB):
                for x in range(MB):
                    bits.byte(luma_of(second, mb_x * MB + x, mb_y * MB + y))
            for _ in range(2 * (MB // 2) * (MB // 2)):  # Cb then Cr
                bits.byte(NEUTRAL_CHROMA)
    bits.trailing()
    return nal_unit(3, NAL_IDR, bits.payload())


def repeat_frame(frame_num):
    bits = BitWriter()
    slice_header(bits, False, frame_num, 0)
    bits.ue(MB_COLUMNS * MB_ROWS)  # mb_skip_run: every macroblock
    bits.trailing()
    return nal_unit(2, NAL_SLICE, bits.payload())


# ---- MP4 (ISO/IEC 14496-12 and -15) ----------------------------------------------------------
def box(kind, *parts):
    payload = b"".join(parts)
    return struct.pack(">I", 8 + len(payload)) + kind + payload


def full_box(kind, version, flags, *parts):
    return box(kind, struct.pack(">I", (version << 24) | flags), *parts)


MATRIX = struct.pack(">9I", 0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000)


def movie_box(sps, pps, sizes, chunk_offsets, samples_per_chunk, sync_samples):
    duration = len(sizes) * TIMESCALE // FPS
    avcc = box(b"avcC", bytes([1, PROFILE_BASELINE, CONSTRAINTS, LEVEL, 0xFF, 0xE1]),
               struct.pack(">H", len(sps)), sps, b"\x01", struct.pack(">H", len(pps)), pps)
    avc1 = box(b"avc1", bytes(6), struct.pack(">H", 1), bytes(16), struct.pack(">HH", WIDTH, HEIGHT),
               struct.pack(">II", 0x480000, 0x480000), bytes(4), struct.pack(">H", 1),
               bytes([7]) + b"Quorvel" + bytes(24), struct.pack(">Hh", 0x18, -1), avcc)
    sample_table = box(
        b"stbl",
        full_box(b"stsd", 0, 0, struct.pack(">I", 1), avc1),
        full_box(b"stts", 0, 0, struct.pack(">III", 1, len(sizes), TIMESCALE // FPS)),
        full_box(b"stss", 0, 0, struct.pack(">I", len(sync_samples)), *(struct.pack(">I", n) for n in sync_samples)),
        full_box(b"stsc", 0, 0, struct.pack(">IIII", 1, 1, samples_per_chunk, 1)),
        full_box(b"stsz", 0, 0, struct.pack(">II", 0, len(sizes)), *(struct.pack(">I", n) for n in sizes)),
        full_box(b"stco", 0, 0, struct.pack(">I", len(chunk_offsets)), *(struct.pack(">I", n) for n in chunk_offsets)))
    media_information = box(
        b"minf",
        full_box(b"vmhd", 0, 1, bytes(8)),
        box(b"dinf", full_box(b"dref", 0, 0, struct.pack(">I", 1), full_box(b"url ", 0, 1))),
        sample_table)
    media = box(
        b"mdia",
        full_box(b"mdhd", 0, 0, struct.pack(">IIIIHH", 0, 0, TIMESCALE, duration, 0x55C4, 0)),  # "und"
        full_box(b"hdlr", 0, 0, bytes(4), b"vide", bytes(12), b"VideoHandler\x00"),
        media_information)
    track = box(
        b"trak",
        full_box(b"tkhd", 0, 3, struct.pack(">IIIII", 0, 0, 1, 0, duration), bytes(8),
                 struct.pack(">hhhH", 0, 0, 0, 0), MATRIX, struct.pack(">II", WIDTH << 16, HEIGHT << 16)),
        media)
    header = full_box(b"mvhd", 0, 0, struct.pack(">IIII", 0, 0, TIMESCALE, duration),
                      struct.pack(">IH", 0x10000, 0x100), bytes(10), MATRIX, bytes(24), struct.pack(">I", 2))
    return box(b"moov", header, track)


def build_clip():
    sps, pps = sequence_parameter_set(), picture_parameter_set()
    samples, sync_samples = [], []
    for second in range(SECONDS):
        sync_samples.append(len(samples) + 1)
        samples.append(key_frame(second, second % 2))
        samples += [repeat_frame(n) for n in range(1, FPS)]
    samples = [struct.pack(">I", len(nal)) + nal for nal in samples]  # 4-byte NAL lengths
    file_type = box(b"ftyp", b"isom", struct.pack(">I", 0x200), b"isomiso2avc1mp41")
    sizes = [len(sample) for sample in samples]

    def offsets(moov_size):
        position, result = len(file_type) + moov_size + 8, []
        for first in range(0, len(samples), FPS):
            result.append(position)
            position += sum(sizes[first:first + FPS])
        return result

    moov_size = len(movie_box(sps, pps, sizes, offsets(0), FPS, sync_samples))
    moov = movie_box(sps, pps, sizes, offsets(moov_size), FPS, sync_samples)
    return file_type + moov + box(b"mdat", *samples)


def main():
    output = sys.argv[1] if len(sys.argv) > 1 else DEFAULT_OUTPUT
    os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
    data = build_clip()
    with open(output, "wb") as out:
        out.write(data)
    print("%s: %d bytes" % (output, len(data)))


if __name__ == "__main__":
    main()
