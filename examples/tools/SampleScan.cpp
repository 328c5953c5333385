// SPDX-License-Identifier: Apache-2.0
#include "tools/SampleScan.h"

#include <cmath>
#include <random>

namespace LumerisSample {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kOriginX = 512000.0; // a projected grid's easting and northing, in metres
constexpr double kOriginY = 4120000.0;
constexpr double kExtent = 200.0;

struct Building {
  double x, y, width, depth, height, yawDegrees;
};
constexpr Building kBuildings[] = {{100, 110, 36, 22, 14, 30},
                                   {40, 40, 20, 14, 9, 0},
                                   {160, 50, 18, 28, 11, -15},
                                   {45, 160, 24, 16, 7, 10},
                                   {150, 160, 16, 16, 21, 45}};

double terrain(double x, double y) {
  return 42.0 + 2.0 * std::sin(x / 31.0) + 1.5 * std::cos(y / 47.0) + 0.004 * x;
}

} // namespace

SampleScene generateScene(unsigned long long points) {
  SampleScene scene;
  scene.xyz.reserve(3 * points);
  scene.classes.reserve(points);
  std::mt19937_64 random(20261222);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> noise(0.0, 0.03);
  auto emit = [&](double x, double y, double z, unsigned char cls) {
    scene.xyz.insert(scene.xyz.end(), {kOriginX + x, kOriginY + y, z + noise(random)});
    scene.classes.push_back(cls);
  };

  const unsigned long long ground = points * 70 / 100;
  const unsigned long long buildings = points * 20 / 100;
  const unsigned long long trees = points - ground - buildings;
  for (unsigned long long i = 0; i < ground; ++i) {
    const double x = kExtent * unit(random);
    const double y = kExtent * unit(random);
    emit(x, y, terrain(x, y), 2);
  }
  for (unsigned long long i = 0; i < buildings; ++i) {
    const Building& b = kBuildings[i % (sizeof kBuildings / sizeof kBuildings[0])];
    const double yaw = b.yawDegrees * kPi / 180.0;
    const double base = terrain(b.x, b.y);
    double u = (unit(random) - 0.5) * b.width;
    double v = (unit(random) - 0.5) * b.depth;
    double z = base + b.height;
    if (unit(random) < 0.3) { // a wall: push the point to the footprint's edge
      if (unit(random) < 0.5) {
        u = (u < 0 ? -0.5 : 0.5) * b.width;
      } else {
        v = (v < 0 ? -0.5 : 0.5) * b.depth;
      }
      z = base + b.height * unit(random);
    }
    emit(b.x + u * std::cos(yaw) - v * std::sin(yaw), b.y + u * std::sin(yaw) + v * std::cos(yaw),
         z, 6);
  }
  std::mt19937_64 placement(7);
  for (unsigned long long i = 0; i < trees; ++i) {
    const unsigned tree = static_cast<unsigned>(i % 40);
    placement.seed(tree + 1);
    const double x = 10 + 180 * unit(placement);
    const double y = 10 + 180 * unit(placement);
    const double radius = 2 + 2 * unit(placement);
    const double crown = terrain(x, y) + 4 + 5 * unit(placement);
    const double theta = 2 * kPi * unit(random);
    const double phi = std::acos(2 * unit(random) - 1);
    const double r = radius * std::cbrt(unit(random));
    emit(x + r * std::sin(phi) * std::cos(theta), y + r * std::sin(phi) * std::sin(theta),
         crown + r * std::cos(phi), 5);
  }

  const Building& largest = kBuildings[0];
  scene.regionCentre[0] = kOriginX + largest.x;
  scene.regionCentre[1] = kOriginY + largest.y;
  scene.regionCentre[2] = terrain(largest.x, largest.y) + largest.height / 2;
  scene.regionSize[0] = largest.width + 4;
  scene.regionSize[1] = largest.depth + 4;
  scene.regionSize[2] = largest.height + 6;
  scene.regionYawDegrees = largest.yawDegrees;
  return scene;
}

} // namespace LumerisSample
