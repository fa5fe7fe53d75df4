// Which lines of a program's output the staged tests count as sanitizer
// reports: the head line of each sanitizer's report, and nothing else.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { sanitizerReportLines } from './support/staged-server.mjs';

test('the head line of every sanitizer report counts, other output does not', () => {
  const cases = [
    ['==1756==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010', true],
    ['==1756==ERROR: LeakSanitizer: detected memory leaks', true],
    ['WARNING: ThreadSanitizer: data race (pid=1756)', true],
    ['WARNING: ThreadSanitizer: lock-order-inversion (potential deadlock) (pid=1756)', true],
    ['WARNING: ThreadSanitizer: heap-use-after-free (pid=1756)', true],
    ['../src/common/Foo.cpp:12:5: runtime error: signed integer overflow', true],
    ['==1756==WARNING: AddressSanitizer failed to allocate 0x100000000 bytes', false],
    ['SUMMARY: ThreadSanitizer: data race ../src/platform/Foo.cpp:75 in run', false],
    ["Lock discipline: isJapaneseKeyboardLayout: starting 'defaults' while holding 2 lock(s)", false],
    ['tessel-desk, Service/Server version "14.0.0.0"', false],
  ];
  const text = cases.map(([line]) => line).join('\n');
  assert.deepEqual(sanitizerReportLines(text), cases.filter(([, counts]) => counts).map(([line]) => line));
});
