#!/usr/bin/env python3
"""Verify ac4-tables.json (AC-4, ETSI TS 103 190-1 numeric tables).

usage: python3 check_tables.py ac4-tables.json [ac4-tables-crosscheck.json]

The second file defaults to ac4-tables-crosscheck.json next to the first.
Prints one line per table and, when every check passes, "all N tables
verified" last; exits 0 only then.  Standard library only.

Checks:
 * every expected table is present, holds only numbers, and has the length
   the standard gives (no table missing, none unexpected);
 * every Huffman codebook (<NAME>_LEN with <NAME>_CW) is a complete prefix
   code: all lengths >= 1, each codeword fits its length, Kraft sum exactly 1
   (integer arithmetic), no codeword a prefix of another; its size equals the
   codeword count the standard gives, and its cb_off (in _source) equals
   the standard's offset;
 * the check values the standard quotes (QWIN, noise tables, A-CPL
   alpha/beta/steps/band map/decorrelators, A-SPX templates and borders,
   chirp table, frame lengths, ASF codebook parameters, the five base
   scale-factor band tables and the band counts of the others);
 * structural properties (QWIN |w[i]| = |w[640-i]|, unit-magnitude noise,
   symmetric SNF noise table, monotonic band offsets, folded alpha/beta);
 * every table equals, value by value, the second independent transcription.
"""
import json
import os
import struct
import sys

# ----------------------------------------------------------------------------
# What the standard and the decoder's design say
# ----------------------------------------------------------------------------
ASF_COUNTS = {'1': 81, '2': 81, '3': 81, '4': 81, '5': 81, '6': 81, '7': 64, '8': 64,
              '9': 169, '10': 169, '11': 289, 'SCALEFAC': 121, 'SNF': 22}
# A-SPX: codeword counts (F0, DF, DT); F0 offset 0, DF/DT offset count // 2
ASPX_COUNTS = {'ENV_LEVEL_15': (71, 141, 141), 'ENV_BALANCE_15': (25, 49, 49),
               'ENV_LEVEL_30': (36, 71, 71), 'ENV_BALANCE_30': (13, 25, 25),
               'NOISE_LEVEL': (30, 59, 59), 'NOISE_BALANCE': (13, 25, 25)}
ASPX_DIFF_OFF = {'ENV_LEVEL_15': 70, 'ENV_BALANCE_15': 24, 'ENV_LEVEL_30': 35,
                 'ENV_BALANCE_30': 12, 'NOISE_LEVEL': 29, 'NOISE_BALANCE': 12}
# A-CPL: counts and offsets (F0, DF, DT)
ACPL_COUNTS = {('ALPHA', 'FINE'): ((33, 65, 65), (0, 32, 32)), ('ALPHA', 'COARSE'): ((17, 33, 33), (0, 16, 16)),
               ('BETA', 'FINE'): ((9, 17, 17), (0, 8, 8)), ('BETA', 'COARSE'): ((5, 9, 9), (0, 4, 4)),
               ('BETA3', 'FINE'): ((17, 33, 33), (0, 16, 16)), ('BETA3', 'COARSE'): ((9, 17, 17), (0, 8, 8)),
               ('GAMMA', 'FINE'): ((41, 81, 81), (20, 40, 40)), ('GAMMA', 'COARSE'): ((21, 41, 41), (10, 20, 20))}
FORMS = ('F0', 'DF', 'DT')

# ASF: ASF codebook parameters for cb 1..11
ASF_DIM = [4, 4, 4, 4, 2, 2, 2, 2, 2, 2, 2]
ASF_MOD = [3, 3, 3, 3, 9, 9, 8, 8, 13, 13, 17]
ASF_OFF = [1, 1, 0, 0, 4, 4, 0, 0, 0, 0, 0]
ASF_UNSIGNED = [0, 0, 1, 1, 0, 0, 1, 1, 1, 1, 1]
# ASF: value offsets used with the scale-factor and SNF codebooks
ASF_VALUE_OFFSET = {'SCALEFAC': 60, 'SNF': 17}

# ASF: the five base band tables, and the band counts of all lengths
SFB_BASE = {
    2048: [0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 52, 60, 68, 76, 84, 92, 100, 108, 116, 124, 136, 148,
           160, 172, 188, 204, 220, 240, 260, 284, 308, 336, 364, 396, 432, 468, 508, 552, 600, 652, 704, 768,
           832, 896, 960, 1024, 1088, 1152, 1216, 1280, 1344, 1408, 1472, 1536, 1600, 1664, 1728, 1792, 1856,
           1920, 1984, 2048],
    1024: [0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 48, 56, 64, 72, 80, 88, 96, 108, 120, 132, 144, 160, 176,
           196, 216, 240, 264, 292, 320, 352, 384, 416, 448, 480, 512, 544, 576, 608, 640, 672, 704, 736, 768,
           800, 832, 864, 896, 928, 1024],
    512: [0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60, 68, 76, 84, 92, 100, 112, 124, 136, 148,
          164, 184, 208, 236, 268, 300, 332, 364, 396, 428, 460, 512],
    256: [0, 4, 8, 12, 16, 20, 24, 28, 36, 44, 52, 64, 76, 92, 108, 128, 148, 172, 196, 224, 256],
    128: [0, 4, 8, 12, 16, 20, 28, 36, 44, 56, 68, 80, 96, 112, 128],
}
SFB_BANDS = {2048: 63, 1920: 61, 1536: 55, 1024: 49, 960: 49, 768: 43, 512: 36, 480: 36, 384: 33,
             256: 20, 240: 20, 192: 18, 128: 14, 120: 14, 96: 12}

# QMF (QWIN, single precision) and A-SPX (noise, single precision, 8 decimals)
QWIN_FIRST = ['0', '0.00019903187', '0.00024947626']
QWIN_MAX = ('0.86084813', 320)
NOISE_0 = ('-0.78208297', '-0.62317401')
NOISE_1 = ('0.70508802', '-0.70911998')
# ASF: SNF noise table
SNF_FIRST = [0.64312, 0.970001, -0.340081, -0.64312, 0.88972, -0.61233, 0.332226, 0.038815]

# A-CPL: A-CPL dequantisation
ALPHA_FINE_HALF = [-2.0, -1.809375, -1.6375, -1.484375, -1.35, -1.234375, -1.1375, -1.059375, -1.0,
                   -0.940625, -0.8625, -0.765625, -0.65, -0.515625, -0.3625, -0.190625, 0.0]
ALPHA_COARSE_HALF = [-2.0, -1.6375, -1.35, -1.1375, -1.0, -0.8625, -0.65, -0.3625, 0.0]
BETA3_STEPS = [0.125, 0.25]
GAMMA_STEPS = [0.0999755859375, 0.199951171875]
ACPL_GROUP_START = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 14, 18, 23, 35]
ACPL_GROUP_PB = {15: list(range(15)),
                 12: [0, 1, 2, 3, 4, 4, 5, 5, 6, 6, 7, 8, 9, 10, 11],
                 9: [0, 1, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8],
                 7: [0, 1, 2, 2, 3, 3, 3, 3, 4, 4, 4, 5, 5, 6, 6]}
DECORR = {0: [[1, 0.5306, -0.4533, -0.6248, 0.0424, 0.4237, 0.4311, 0.1688],
              [1, -0.4178, 0.1082, -0.2368, -0.1014, -0.1052, -0.3528, 0.4665],
              [1, 0.4007, 0.4747, 0.2611, -0.1211, -0.4248, -0.2989, -0.1932]],
          1: [[1, 0.5561, -0.3039, -0.5024, -0.185], [1, 0.0425, 0.3235, -0.1556, 0.4958],
              [1, -0.4361, 0.0345, 0.5215, -0.4178]],
          2: [[1, 0.5773, 0.3321], [1, 0.2327, -0.3901], [1, -0.6057, 0.3804]]}
DECORR_FIRST_SB = [0, 7, 23]
DECORR_DELAY = [7, 10, 12]
DECORR_ORDER = [7, 4, 2]

# A-SPX
SBG_HIGHRES = [18, 19, 20, 21, 22, 23, 24, 26, 28, 30, 32, 34, 36, 38, 40, 42, 44, 47, 50, 53, 56, 59, 62]
SBG_LOWRES = [10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 22, 24, 26, 28, 30, 32, 35, 38, 42, 46]
FIXFIX = {6: ([0, 6], [0, 3, 6], [0, 2, 3, 4, 6]), 8: ([0, 8], [0, 4, 8], [0, 2, 4, 6, 8]),
          12: ([0, 12], [0, 6, 12], [0, 3, 6, 9, 12]), 15: ([0, 15], [0, 8, 15], [0, 4, 8, 12, 15]),
          16: ([0, 16], [0, 8, 16], [0, 4, 8, 12, 16])}
CHIRP = [[0.0, 0.6, 0.9, 0.98], [0.6, 0.75, 0.9, 0.98], [0.0, 0.75, 0.9, 0.98], [0.0, 0.75, 0.9, 0.98]]
SINE_RE = [1, 0, -1, 0]
SINE_IM = [0, 1, 0, -1]
# frame lengths
FRAME_LENGTHS = [1920, 1920, 2048, 1536, 1536, 960, 960, 1024, 768, 768, 512, 384, 384, 2048, 0, 0]


# ----------------------------------------------------------------------------
def f32(x):
    return struct.unpack('<f', struct.pack('<f', x))[0]


class Fail(Exception):
    pass


def need(cond, msg):
    if not cond:
        raise Fail(msg)


def same(a, b, what):
    need(len(a) == len(b), '%s: %d values, expected %d' % (what, len(a), len(b)))
    for i, (x, y) in enumerate(zip(a, b)):
        need(x == y, '%s: index %d is %r, expected %r' % (what, i, x, y))


def expected_tables():
    """name -> expected length"""
    exp = {}
    for k, n in ASF_COUNTS.items():
        exp['ASF_HCB_%s_LEN' % k] = n
        exp['ASF_HCB_%s_CW' % k] = n
    for k, cnt in ASPX_COUNTS.items():
        for f, n in zip(FORMS, cnt):
            exp['ASPX_HCB_%s_%s_LEN' % (k, f)] = n
            exp['ASPX_HCB_%s_%s_CW' % (k, f)] = n
    for (k, q), (cnt, _) in ACPL_COUNTS.items():
        for f, n in zip(FORMS, cnt):
            exp['ACPL_HCB_%s_%s_%s_LEN' % (k, q, f)] = n
            exp['ACPL_HCB_%s_%s_%s_CW' % (k, q, f)] = n
    exp.update({'QWIN': 640, 'ASPX_NOISE_RE': 512, 'ASPX_NOISE_IM': 512, 'RANDOM_NOISE_TABLE': 256})
    for n, b in SFB_BANDS.items():
        exp['SFB_OFFSET_%d' % n] = b + 1
    exp.update({'ACPL_ALPHA_DQ_FINE': 33, 'ACPL_IBETA_FINE': 33, 'ACPL_ALPHA_DQ_COARSE': 17, 'ACPL_IBETA_COARSE': 17,
                'ACPL_BETA_DQ_FINE': 81, 'ACPL_BETA_DQ_COARSE': 25, 'ACPL_BETA3_DELTA': 2, 'ACPL_GAMMA_DELTA': 2,
                'ACPL_SB_TO_PB_15': 64, 'ACPL_SB_TO_PB_12': 64, 'ACPL_SB_TO_PB_9': 64, 'ACPL_SB_TO_PB_7': 64,
                'ACPL_DECORR_FIRST_SB': 3, 'ACPL_DECORR_DELAY': 3, 'ACPL_DECORR_ORDER': 3,
                'ACPL_DECORR_COEF_K0': 24, 'ACPL_DECORR_COEF_K1': 15, 'ACPL_DECORR_COEF_K2': 9,
                'ASPX_SBG_TEMPLATE_HIGHRES': 23, 'ASPX_SBG_TEMPLATE_LOWRES': 21, 'ASPX_TAB_NEW_CHIRP': 16,
                'ASPX_TAB_BORDER': 75, 'ASPX_SINE_RE': 4, 'ASPX_SINE_IM': 4, 'FRAME_LENGTH_48KHZ': 16,
                'ASF_HCB_DIM': 11, 'ASF_HCB_UNSIGNED': 11, 'ASF_HCB_MOD': 11, 'ASF_HCB_OFF': 11})
    return exp


def spec_cb_off(base):
    """(count, cb_off) the standard gives for a codebook base name, or None"""
    if base.startswith('ASF_HCB_'):
        return ASF_COUNTS[base[8:]], None
    if base.startswith('ASPX_HCB_'):
        kind, form = base[9:].rsplit('_', 1)
        i = FORMS.index(form)
        return ASPX_COUNTS[kind][i], (0 if form == 'F0' else ASPX_DIFF_OFF[kind])
    kind, q, form = base[9:].split('_')
    cnt, off = ACPL_COUNTS[(kind, q)]
    i = FORMS.index(form)
    return cnt[i], off[i]


# ----------------------------------------------------------------------------
def check_codebook(d, base, part, codebooks):
    L, C = d[base + '_LEN'], d[base + '_CW']
    count, off = spec_cb_off(base)
    need(len(L) == count, 'size %d, the standard says %d codewords' % (len(L), count))
    need(len(C) == len(L), '_LEN has %d entries, _CW %d' % (len(L), len(C)))
    need(all(isinstance(x, int) and not isinstance(x, bool) for x in L + C), 'non-integer entry')
    need(all(1 <= x <= 32 for x in L), 'a code length outside 1..32')
    need(all(0 <= c < (1 << l) for c, l in zip(C, L)), 'a codeword does not fit its length')
    m = max(L)
    kraft = sum(1 << (m - l) for l in L)
    need(kraft == 1 << m, 'Kraft sum %d/2^%d is not exactly 1' % (kraft, m))
    words = sorted(format(c, '0%db' % l) for c, l in zip(C, L))
    for a, b in zip(words, words[1:]):
        need(a != b, 'codeword %s is used twice' % a)
        need(not b.startswith(a), 'codeword %s is a prefix of %s' % (a, b))
    meta = codebooks.get(base)
    need(meta is not None, 'no _source.codebooks entry')
    need(meta.get('codebook_length') == count, '_source codebook_length %r' % meta.get('codebook_length'))
    if off is not None:
        need(meta.get('cb_off') == off, '_source cb_off %r, the standard says %d' % (meta.get('cb_off'), off))
    if base[8:] in ASF_VALUE_OFFSET:
        need(meta.get('value_offset') == ASF_VALUE_OFFSET[base[8:]], '_source value_offset %r' % meta.get('value_offset'))
    if base.startswith('ASF_HCB_') and base[8:].isdigit():
        i = int(base[8:]) - 1
        need((meta['dim'], meta['cb_mod'], meta['cb_off'], meta['unsigned']) ==
             (ASF_DIM[i], ASF_MOD[i], ASF_OFF[i], ASF_UNSIGNED[i]), '_source ASF parameters differ from the standard')
        need(ASF_MOD[i] ** ASF_DIM[i] == count, 'modulus^dimension != codebook size')
    if part == 'LEN':
        return 'complete prefix code (Kraft sum 1, lengths %d..%d), %d codewords as specified%s' % (
            min(L), m, count, '' if off is None else ', cb_off %d' % off)
    return 'codewords fit their lengths, no codeword a prefix of another'


def check_special(d, name):
    v = d[name]
    if name == 'QWIN':
        got = ['%.8g' % f32(x) for x in v[:3]]
        same(got, QWIN_FIRST, 'QWIN[0..2] in single precision')
        imax = max(range(len(v)), key=lambda i: v[i])
        need(('%.8g' % f32(v[imax]), imax) == QWIN_MAX, 'largest value %.8g at %d' % (f32(v[imax]), imax))
        need(all(abs(v[i]) == abs(v[640 - i]) for i in range(1, 640)), '|QWIN[i]| != |QWIN[640-i]|')
        return 'first values 0, 0.00019903187, 0.00024947626 and max 0.86084813 at 320 (single precision); |w[i]| = |w[640-i]|'
    if name in ('ASPX_NOISE_RE', 'ASPX_NOISE_IM'):
        k = 0 if name.endswith('RE') else 1
        got = ('%.8f' % f32(v[0]), '%.8f' % f32(v[1]))
        need(got == (NOISE_0[k], NOISE_1[k]), 'entries 0, 1 are %s, %s' % got)
        re_, im = d['ASPX_NOISE_RE'], d['ASPX_NOISE_IM']
        need(all(abs(r * r + i * i - 1.0) < 1e-5 for r, i in zip(re_, im)), 'an entry is not of unit magnitude')
        return 'entries 0 and 1 = %s, %s (single precision, 8 decimals); every |z| = 1 within 1e-5' % got
    if name == 'RANDOM_NOISE_TABLE':
        same(v[:8], SNF_FIRST, 'first 8 entries')
        need(len(set(v)) == 256, 'entries not distinct')
        s = set(v)
        need(all(-x in s for x in v), 'not symmetric in sign')
        need(max(v) == 1.86707 and min(v) == -1.86707, 'extremes %r, %r' % (max(v), min(v)))
        need(abs(sum(v) / 256) < 1e-9, 'mean not 0')
        need(round(sum(x * x for x in v) / 256, 3) == 0.498, 'mean square not 0.498')
        return 'first 8 as quoted, 256 distinct, sign-symmetric, extremes +-1.86707, mean 0, mean square 0.498'
    if name.startswith('SFB_OFFSET_'):
        n = int(name[11:])
        need(v[0] == 0 and v[-1] == n, 'does not run from 0 to %d' % n)
        need(all(a < b for a, b in zip(v, v[1:])), 'not strictly increasing')
        need(all(x % 4 == 0 for x in v), 'an offset is not a multiple of 4')
        need(len(v) - 1 == SFB_BANDS[n], '%d bands, the standard says %d' % (len(v) - 1, SFB_BANDS[n]))
        if n in SFB_BASE:
            same(v, SFB_BASE[n], name)
            return '%d bands, equals the base table printed in the standard' % (len(v) - 1)
        base = SFB_BASE[1 << (n - 1).bit_length()]
        same(v, [x for x in base if x < n] + [n], name + ' vs the derivation rule  of the band tables')
        return '%d bands, equals base table %d cut below %d plus %d (band-table rule)' % (
            len(v) - 1, 1 << (n - 1).bit_length(), n, n)
    if name == 'ACPL_ALPHA_DQ_FINE':
        same(v[:17], ALPHA_FINE_HALF, 'alpha_q 0..16')
        need(all(v[32 - i] == -v[i] for i in range(33)), 'not antisymmetric about index 16')
        return 'entries 0..16 = the 17 values of A-CPL, entries 17..32 their negation mirrored'
    if name == 'ACPL_ALPHA_DQ_COARSE':
        same(v[:9], ALPHA_COARSE_HALF, 'alpha_q 0..8')
        need(all(v[16 - i] == -v[i] for i in range(17)), 'not antisymmetric about index 8')
        same(v, d['ACPL_ALPHA_DQ_FINE'][0::2], 'coarse vs every second fine value')
        return 'entries 0..8 = the 9 values of A-CPL, mirrored; equals every 2nd fine value'
    if name in ('ACPL_IBETA_FINE', 'ACPL_IBETA_COARSE'):
        h = 16 if 'FINE' in name else 8
        exp = [i if i <= h // 2 else h - i for i in range(h + 1)]
        exp = exp + exp[-2::-1]
        same(v, exp, name)
        return 'folded beta column index of A-CPL (k = H - i when i > H/2), mirrored'
    if name in ('ACPL_BETA_DQ_FINE', 'ACPL_BETA_DQ_COARSE'):
        dim = 9 if 'FINE' in name else 5
        rows = [v[r * dim:(r + 1) * dim] for r in range(dim)]
        need(all(x == 0 for x in rows[0]), 'row 0 not all zero')
        ends = {9: ((1, 0.2375, 0.059375), (8, 4.0, 1.0)), 5: ((1, 0.55, 0.1375), (4, 4.0, 1.0))}[dim]
        for r, a, b in ends:
            need((rows[r][0], rows[r][-1]) == (a, b), 'row %d runs %r..%r, expected %r..%r' % (r, rows[r][0], rows[r][-1], a, b))
        need(all(rows[r][c] >= rows[r][c + 1] for r in range(dim) for c in range(dim - 1)), 'a row is not non-increasing')
        if dim == 5:
            fine = d['ACPL_BETA_DQ_FINE']
            same(v, [fine[(2 * r) * 9 + 2 * c] for r in range(5) for c in range(5)], 'coarse vs fine[2r][2c]')
            return '5x5, row 0 zero, row 1 0.55..0.1375, row 4 4.0..1.0; equals fine[2r][2c]'
        return '9x9, row 0 zero, row 1 0.2375..0.059375, row 8 4.0..1.0, rows non-increasing'
    if name == 'ACPL_BETA3_DELTA':
        same(v, BETA3_STEPS, name)
        return 'fine 0.125, coarse 0.25'
    if name == 'ACPL_GAMMA_DELTA':
        same(v, GAMMA_STEPS, name)
        need(v == [1638 / 16384, 3276 / 16384], 'not 1638/16384, 3276/16384')
        return 'fine 0.0999755859375 (1638/16384), coarse 0.199951171875 (3276/16384)'
    if name.startswith('ACPL_SB_TO_PB_'):
        npb = int(name[14:])
        exp = []
        for sb in range(64):
            g = max(i for i, s in enumerate(ACPL_GROUP_START) if s <= sb)
            exp.append(ACPL_GROUP_PB[npb][g])
        same(v, exp, name)
        return 'equals the group mapping of A-CPL for %d parameter bands' % npb
    if name.startswith('ACPL_DECORR_COEF_K'):
        k = int(name[-1])
        same(v, [x for row in DECORR[k] for x in row], name)
        return '3x%d, equals the region %s coefficients of A-CPL (D0, D1, D2)' % (len(DECORR[k][0]), ('0..6', '7..22', '23..63')[k])
    fixed = {'ACPL_DECORR_FIRST_SB': DECORR_FIRST_SB, 'ACPL_DECORR_DELAY': DECORR_DELAY,
             'ACPL_DECORR_ORDER': DECORR_ORDER, 'ASPX_SBG_TEMPLATE_HIGHRES': SBG_HIGHRES,
             'ASPX_SBG_TEMPLATE_LOWRES': SBG_LOWRES, 'ASPX_TAB_NEW_CHIRP': [x for r in CHIRP for x in r],
             'ASPX_SINE_RE': SINE_RE, 'ASPX_SINE_IM': SINE_IM, 'FRAME_LENGTH_48KHZ': FRAME_LENGTHS,
             'ASF_HCB_DIM': ASF_DIM, 'ASF_HCB_MOD': ASF_MOD, 'ASF_HCB_OFF': ASF_OFF, 'ASF_HCB_UNSIGNED': ASF_UNSIGNED,
             'ASPX_TAB_BORDER': [x for t in (6, 8, 12, 15, 16) for row in FIXFIX[t] for x in row + [0] * (5 - len(row))]}
    if name in fixed:
        same(v, fixed[name], name)
        return 'equals the values printed in the standard'
    raise Fail('no check defined for this table')


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__.strip().splitlines()[2])
        return 2
    path = argv[1]
    cpath = argv[2] if len(argv) == 3 else os.path.join(os.path.dirname(os.path.abspath(path)), 'ac4-tables-crosscheck.json')
    with open(path) as fh:
        d = json.load(fh)
    try:
        with open(cpath) as fh:
            cc = json.load(fh)['tables']
    except (OSError, ValueError, KeyError) as e:
        print('FAIL  cannot read the cross-check file %s: %s' % (cpath, e))
        return 1
    src = d.get('_source')
    codebooks = src.get('codebooks', {}) if isinstance(src, dict) else {}
    exp = expected_tables()
    failures = 0
    if not isinstance(src, dict) or not src.get('standard') or not src.get('primary_sources'):
        print('FAIL  _source: missing or without standard / primary_sources')
        failures += 1
    names = [k for k in d if not k.startswith('_')]
    for extra in sorted(set(names) - set(exp)):
        print('FAIL  %s: not an expected table' % extra)
        failures += 1
    for missing in sorted(set(exp) - set(names)):
        print('FAIL  %s: missing' % missing)
        failures += 1
    checked = 0
    for name in [n for n in names if n in exp]:
        checked += 1
        v = d[name]
        try:
            need(isinstance(v, list) and all(isinstance(x, (int, float)) and not isinstance(x, bool) for x in v),
                 'not an array of numbers')
            need(len(v) == exp[name], '%d entries, expected %d' % (len(v), exp[name]))
            if name.endswith('_LEN') or name.endswith('_CW'):
                base, part = name.rsplit('_', 1)
                msg = check_codebook(d, base, part, codebooks)
            else:
                msg = check_special(d, name)
            meta = (src.get('tables') or {}).get(name) if isinstance(src, dict) else None
            need(meta and meta.get('primary') and meta.get('standard'), 'no provenance in _source.tables')
            shape = meta.get('shape', [len(v)])
            prod = 1
            for s in shape:
                prod *= s
            need(prod == len(v), '_source shape %r does not match %d entries' % (shape, len(v)))
            other = cc.get(name)
            need(other is not None, 'no second source in the cross-check file')
            same([float(x) for x in v], [float(x) for x in other['values']], 'second source (%s)' % other['source'])
            print('ok    %-32s %4d  %s; equals the second source' % (name, len(v), msg))
        except Fail as e:
            failures += 1
            print('FAIL  %-32s %s' % (name, e))
        except Exception as e:  # a malformed table must fail, not crash silently
            failures += 1
            print('FAIL  %-32s %s: %s' % (name, type(e).__name__, e))
    if failures:
        print('FAILED: %d problem(s); %d of %d expected tables present' % (failures, checked, len(exp)))
        return 1
    print('all %d tables verified' % checked)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
