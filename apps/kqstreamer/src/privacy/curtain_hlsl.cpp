/*
 * Holds the curtain's shader as one HLSL source string that is compiled at run time for its two
 * entry points. VSMain builds a single triangle from the vertex index alone, so no vertex or index
 * buffer is bound. PSMain computes the animated background per pixel from the Params constants and
 * then blends the overlay texture over it using the overlay's alpha. Params is four floats, 16
 * bytes: time, width, height and padding, filled by the CPU in that order.
 */
#include "privacy/curtain_hlsl.h"

namespace kq {

// Vertex ids 0, 1 and 2 give uv (0,0), (2,0) and (0,2) and positions (-1,1), (3,1) and (-1,-3).
// That is one triangle twice the viewport's size whose clipped part covers it, with uv running
// 0..1 across the screen. The overlay is sampled shifted in v by sin(1.8 t) times 4 pixels,
// written as 4 / H.
const char kPrivacyCurtainHlsl[] = R"(Texture2D<float4> ovTex : register(t0);
SamplerState linSamp : register(s0);
cbuffer Params : register(b0) { float timeSec; float width; float height; float _pad; };
struct VsOut { float4 pos : SV_Position; float2 uv : TEXCOORD0; };
VsOut VSMain(uint id : SV_VertexID) {
  VsOut o;
  float u = (float)((id << 1) & 2);
  float v = (float)(id & 2);
  o.pos = float4(2.0 * u - 1.0, 1.0 - 2.0 * v, 0.0, 1.0);
  o.uv = float2(u, v);
  return o;
}
float4 PSMain(VsOut i) : SV_Target {
  float W = width;
  float H = height;
  float t = timeSec;
  float m = max(min(W, H), 1.0);
  float2 p = i.uv * float2(W, H);
  float2 c = float2(0.5 * W, 0.41 * H);
  float2 d = (p - c) / m;
  float r = length(d);
  float3 bg = lerp(float3(0.035, 0.075, 0.11), float3(0.018, 0.032, 0.045), saturate(1.15 * r));
  float g = max(0.048 * m, 28.0);
  float2 gd = abs(frac(p / g - 0.5) - 0.5) * g;
  float gridLine = 1.0 - smoothstep(0.0, 1.35, min(gd.x, gd.y));
  float breath = 0.45 + 0.55 * sin(0.9 * t + 3.0 * r);
  bg += float3(0.0, 0.55, 0.78) * gridLine * 0.055 * breath * (1.0 - saturate(0.85 * r));
  float pulse = 0.85 + 0.15 * sin(2.1 * t);
  bg += float3(0.0, 0.78, 1.0) * exp(-16.0 * r * r) * 0.38 * pulse;
  float k1 = (r - 0.155) * 95.0;
  float ring = exp(-k1 * k1);
  float a = atan2(d.y, d.x);
  float sweep = 0.35 + 0.65 * pow(0.5 + 0.5 * cos(a - 1.65 * t), 4.0);
  float sweep2 = 0.35 * pow(0.5 + 0.5 * cos(a + 1.1 * t + 3.14159), 6.0);
  bg += float3(0.0, 0.83, 1.0) * ring * (sweep + sweep2) * 0.95;
  float k2 = (r - 0.183) * 130.0;
  bg += float3(0.0, 0.58, 1.0) * exp(-k2 * k2) * 0.25 * pulse;
  float barY = c.y + 0.245 * m;
  float bw = 0.34 * m;
  float bh = max(0.0045 * m, 3.0);
  float bdx = abs(p.x - 0.5 * W);
  float bdy = abs(p.y - barY);
  if (bdx < 0.5 * bw && bdy < 1.6 * bh) {
    float track = (1.0 - smoothstep(0.4 * bh, bh, bdy)) * (1.0 - smoothstep(0.46 * bw, 0.5 * bw, bdx));
    bg = lerp(bg, float3(0.05, 0.16, 0.22), 0.85 * track);
    float headX = 0.5 * W + sin(1.7 * t) * 0.38 * bw;
    float q = (p.x - headX) / (0.14 * bw);
    bg += float3(0.0, 0.88, 1.0) * exp(-q * q) * track * 1.15;
  }
  float e = min(min(p.x, W - p.x), min(p.y, H - p.y));
  float border = 1.0 - smoothstep(1.5, 4.0, e);
  bg = lerp(bg, float3(0.0, 0.72, 0.95), 0.45 * border);
  float4 o = ovTex.Sample(linSamp, i.uv + float2(0.0, sin(1.8 * t) * 4.0 / max(H, 1.0)));
  float3 col = lerp(bg, o.rgb, o.a);
  return float4(saturate(col), 1.0);
}
)";

}  // namespace kq
