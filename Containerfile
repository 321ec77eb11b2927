# The service as a container image (the README tells how to run it):
#   podman build --format docker -t studylog .    (the OCI format drops HEALTHCHECK)
#   docker build -f Containerfile -t studylog .
#
# The runtime image is FROM scratch: the service, its health check,
# studylog-edit (whose --check reads the volume) and the correction server
# studylog-correct (compose.yaml runs it as a second container on the same
# volume), exactly the shared libraries they load, an empty diary and the
# dashboard template.
# The same programs on a Debian base with the library package (libctemplate3)
# measured 174 MB on a debootstrap minbase, and about 79 MB on Debian's slim
# image, which leaves out documentation and locales. Scratch holds no shell,
# no package manager and no other program that a break-in could use. The price: a fix to glibc, libstdc++ or ctemplate
# reaches the image only when it is built again (which takes the archive's
# current packages; a container on a Debian base is not upgraded in place
# either), and there is no shell to look inside with, so one reads the
# volume through `podman cp` or another container that mounts it.

# The build stage: Debian's compiler and libraries, a Release build.
FROM docker.io/library/debian:bookworm AS build
WORKDIR /src
COPY scripts/deps scripts/deps
RUN printf 'APT::Install-Recommends "false";\n' > /etc/apt/apt.conf.d/90-no-recommends \
 && scripts/deps build \
 && rm -rf /var/lib/apt/lists/*
COPY . .
RUN cmake -S . -B /build -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
 && cmake --build /build --target studylog studylog-healthcheck studylog-edit studylog-correct dashboard_template
# The runtime image's files: the programs and the libraries they load in
# /image, the volume's first contents in /volume.
RUN install -D -s -m 755 -t /image/usr/local/bin /build/studylog /build/studylog-healthcheck /build/studylog-edit \
      /build/studylog-correct \
 && ldd /build/studylog /build/studylog-healthcheck /build/studylog-edit /build/studylog-correct \
    | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// && $1 !~ /:$/ { print $1 }' \
    | sort -u | xargs cp -L --parents -t /image \
 && install -d -m 700 /volume/data \
 && install -d -m 755 /volume/data/templates \
 && printf '[]\n' > /volume/data/studylog.json \
 && chmod 600 /volume/data/studylog.json \
 && install -m 644 /build/templates/dashboard.tmpl /volume/data/templates/dashboard.tmpl

# The runtime image.
FROM scratch
ARG VERSION=0.1.0
ARG SOURCE_URL=
ARG LICENSE=NOASSERTION
LABEL org.opencontainers.image.title="studylog" \
      org.opencontainers.image.description="Self-hosted study diary: a JSON API guarded by a bearer token and an HTML dashboard, kept in one JSON file" \
      org.opencontainers.image.version="${VERSION}" \
      org.opencontainers.image.source="${SOURCE_URL}" \
      org.opencontainers.image.licenses="${LICENSE}"
COPY --from=build /image/ /
# A new named volume starts as a copy of /data, owned by the service's user.
COPY --from=build --chown=65532:65532 /volume/ /
USER 65532:65532
WORKDIR /data
VOLUME /data
EXPOSE 8081
# The service stops gracefully on SIGTERM (within 5 s) and exits 0.
STOPSIGNAL SIGTERM
HEALTHCHECK --interval=30s --timeout=10s --start-period=5s --retries=3 \
  CMD ["/usr/local/bin/studylog-healthcheck"]
ENTRYPOINT ["/usr/local/bin/studylog"]
CMD ["-addr", "0.0.0.0:8081"]
