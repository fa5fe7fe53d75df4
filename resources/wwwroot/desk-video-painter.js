// Turns decoded 4:2:0 pictures into RGBA pixels off the page's main thread.
// A browser that composes without a graphics processor draws a decoded
// picture into a canvas in software, on the main thread, at about 20 ms for
// 1920x1080; converted here it costs the main thread only the copy of the
// finished pixels. Run as a worker, which converts with the compiled
// version beside it (desk-video-painter.wasm) where the browser runs it;
// loaded as a plain script it only defines kivPainter.
'use strict';

const kivPainter = (() => {
  // Fixed-point (x256) YCbCr to RGB factors: the luma scale, red from Cr,
  // green from Cb and from Cr, blue from Cb, and the luma's black level.
  const factors = {
    bt709: { limited: [298, 459, 55, 136, 541, 16], full: [256, 403, 48, 120, 475, 0] },
    bt601: { limited: [298, 409, 100, 208, 516, 16], full: [256, 359, 88, 183, 454, 0] },
  };

  // The factors for a picture's colour space, or null for one this
  // conversion does not know (the browser's own drawing serves it): other
  // matrices, and primaries or transfers for which a browser also adjusts
  // the colours.
  const plainPrimaries = new Set(['bt709', 'smpte170m']);
  const plainTransfers = new Set(['bt709', 'smpte170m']);
  function factorsFor(colorSpace) {
    if (!colorSpace || !plainPrimaries.has(colorSpace.primaries) || !plainTransfers.has(colorSpace.transfer)) return null;
    let matrix = null;
    if (colorSpace.matrix === 'bt709') matrix = factors.bt709;
    else if (colorSpace.matrix === 'bt470bg' || colorSpace.matrix === 'smpte170m') matrix = factors.bt601;
    if (matrix === null) return null;
    return colorSpace.fullRange ? matrix.full : matrix.limited;
  }

  // Values below 0 and above 255 (in 1/256 units), clamped by a table.
  const clampBias = 512;
  const clamp = new Uint8Array(1536);
  for (let i = 0; i < clamp.length; ++i) clamp[i] = Math.max(0, Math.min(255, i - clampBias));

  // One pixel: luma term l plus the chroma terms, as opaque RGBA in a
  // little-endian 32-bit word.
  function pixel(l, r, g, b) {
    return 0xff000000 | (clamp[(l + b) >> 8] << 16) | (clamp[(l + g) >> 8] << 8) | clamp[(l + r) >> 8];
  }

  // I420 planes in src, placed as layout says (the planes' offsets and
  // strides, as VideoFrame.copyTo reports them), into out (Uint32Array of
  // width * height opaque RGBA pixels). Each chroma sample serves its 2x2
  // luma block.
  function convertI420(src, layout, width, height, f, out) {
    const [ky, rv, gu, gv, bu, black] = f;
    const yOff = layout[0].offset;
    const yStride = layout[0].stride;
    const uOff = layout[1].offset;
    const vOff = layout[2].offset;
    const cStride = layout[1].stride;
    const bias = 128 + clampBias * 256;
    for (let y = 0; y < height; y += 2) {
      const u0 = uOff + (y >> 1) * cStride;
      const v0 = vOff + (y >> 1) * layout[2].stride;
      const l0 = yOff + y * yStride;
      const l1 = l0 + yStride;
      const o0 = y * width;
      const o1 = o0 + width;
      const second = y + 1 < height;
      for (let x = 0; x < width; x += 2) {
        const cb = src[u0 + (x >> 1)] - 128;
        const cr = src[v0 + (x >> 1)] - 128;
        const r = rv * cr + bias;
        const g = bias - gu * cb - gv * cr;
        const b = bu * cb + bias;
        out[o0 + x] = pixel((src[l0 + x] - black) * ky, r, g, b);
        if (second) out[o1 + x] = pixel((src[l1 + x] - black) * ky, r, g, b);
        if (x + 1 < width) {
          out[o0 + x + 1] = pixel((src[l0 + x + 1] - black) * ky, r, g, b);
          if (second) out[o1 + x + 1] = pixel((src[l1 + x + 1] - black) * ky, r, g, b);
        }
      }
    }
  }

  // The same conversion compiled to WebAssembly (desk-video-painter.wasm):
  // the planes are copied into its memory, converted there and the pixels
  // copied out into the buffer that is handed back.
  class CompiledConversion {
    constructor(instance) {
      this.convertI420 = instance.exports.convertI420;
      this.memory = instance.exports.memory;
      this.base = align16(instance.exports.__heap_base.value);
    }

    // Grows the memory to hold bytes from offset 0.
    reserve(bytes) {
      const missing = bytes - this.memory.buffer.byteLength;
      if (missing > 0) this.memory.grow(Math.ceil(missing / 65536));
    }

    async convert(frame, f, width, height, buffer) {
      const size = frame.allocationSize();
      const planesAt = this.base;
      const factorsAt = align16(planesAt + size);
      const pixelsAt = factorsAt + 32;
      const bytes = width * height * 4;
      this.reserve(pixelsAt + bytes);
      const layout = await frame.copyTo(new Uint8Array(this.memory.buffer, planesAt, size));
      new Int32Array(this.memory.buffer, factorsAt, 6).set(f);
      this.convertI420(planesAt + layout[0].offset, layout[0].stride, planesAt + layout[1].offset, layout[1].stride,
        planesAt + layout[2].offset, layout[2].stride, width, height, factorsAt, pixelsAt);
      new Uint8Array(buffer).set(new Uint8Array(this.memory.buffer, pixelsAt, bytes));
    }
  }

  function align16(offset) {
    return (offset + 15) & ~15;
  }

  // The compiled conversion from url, or null (with the reason) where the
  // browser cannot run it (no WebAssembly, no SIMD, the file missing).
  async function loadCompiled(url, fetcher) {
    try {
      const response = await fetcher(url);
      if (!response.ok) return { conversion: null, reason: 'HTTP ' + response.status };
      const { instance } = await WebAssembly.instantiate(await response.arrayBuffer(), {});
      return { conversion: new CompiledConversion(instance), reason: null };
    } catch (e) {
      return { conversion: null, reason: errorText(e) };
    }
  }

  function errorText(e) {
    return String(e && e.message ? e.message : e);
  }

  // The script's own conversion, for pictures the compiled one cannot take.
  class ScriptConversion {
    constructor() {
      this.planes = new Uint8Array(0);
    }

    async convert(frame, f, width, height, buffer) {
      const size = frame.allocationSize();
      if (this.planes.length < size) this.planes = new Uint8Array(size);
      const layout = await frame.copyTo(this.planes);
      convertI420(this.planes, layout, width, height, f, new Uint32Array(buffer));
    }
  }

  // The worker: each message carries a VideoFrame, the factors for its
  // colour space, a number the page gave it and perhaps a buffer to reuse;
  // the answer carries the pixels of the frame's visible part (or the reason
  // there are none) and which conversion made them ('compiled' or
  // 'script', then with why not compiled), and the frame is closed either
  // way. Messages are served one after the other: they share one place for
  // the planes. The compiled conversion is fetched from compiledUrl first;
  // one that fails a picture is not used again.
  function serve(scope, compiledUrl, fetcher) {
    const script = new ScriptConversion();
    let compiled = compiledUrl ? loadCompiled(compiledUrl, fetcher) : Promise.resolve({ conversion: null, reason: null });
    const convert = async ({ frame, factors: f, serial, buffer: reused }) => {
      const width = frame.visibleRect.width;
      const height = frame.visibleRect.height;
      try {
        const buffer = reused && reused.byteLength === width * height * 4 ? reused : new ArrayBuffer(width * height * 4);
        let { conversion, reason } = await compiled;
        if (conversion !== null) {
          try {
            await conversion.convert(frame, f, width, height, buffer);
          } catch (e) {
            conversion = null;
            reason = errorText(e);
            compiled = Promise.resolve({ conversion, reason });
          }
        }
        const answer = { serial, width, height, buffer, engine: 'compiled' };
        if (conversion === null) {
          await script.convert(frame, f, width, height, buffer);
          answer.engine = 'script';
          answer.compiledProblem = reason;
        }
        scope.postMessage(answer, [buffer]);
      } catch (e) {
        scope.postMessage({ serial, error: errorText(e) });
      } finally {
        frame.close();
      }
    };
    let queue = Promise.resolve();
    scope.onmessage = (event) => {
      queue = queue.then(() => convert(event.data));
    };
  }

  if (typeof WorkerGlobalScope !== 'undefined' && self instanceof WorkerGlobalScope) {
    // Fetched as the script was, with the same cache tag.
    const compiledUrl = new URL('desk-video-painter.wasm' + self.location.search, self.location.href).href;
    serve(self, compiledUrl, (url) => fetch(url));
  }
  return { factorsFor, convertI420, serve };
})();
