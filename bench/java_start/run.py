#!/usr/bin/env python3
"""Start-up benchmark of the Java engines: HSQLDB 1.8 and Tomcat 10 started by hand beside the same
engines started by Quorvel, in one run, on the same data and instance.

Usage:  bench/java_start/run.py [PATH/TO/quorvel]
  The program defaults to $QUORVEL_BINARY, else the newest build*/quorvel of this checkout.
  Needs: default-jre-headless, libhsqldb1.8.0-java, tomcat10-user, libeclipse-jdt-core-java, curl
  (scripts/setup.sh test). As root it runs itself again as the unprivileged user quorvel-test.
  Not part of ctest; a few minutes.

Settings (environment):
  ROUNDS=3         starts of each kind, alternating
  REPORT=file.md   also write the table to this file

What it measures, per round:
  - HSQLDB alone: java org.hsqldb.Server with the options Quorvel gives it, until its port accepts;
  - HSQLDB through Quorvel: the program started on a project with [HSQLDB], until the PID file
    shows the port (the service counts as started once the port accepts);
  - Tomcat alone: catalina.sh run on a prepared instance, until a JSP page (compiled on first use)
    answers with the row it read from HSQLDB;
  - Tomcat through Quorvel: the program started on a project with [HSQLDB] and [Tomcat], until
    the same page answers.
"""
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from engine_start_common import REPO, find_quorvel, free_port, ms, page_answers, run_as_test_user_when_root, wait_until  # noqa: E402

ROUNDS = int(os.environ.get("ROUNDS", "3"))
JAVA = "/usr/lib/jvm/default-java/bin/java"
JAR = "/usr/share/java/hsqldb1.8.0.jar"
CATALINA = "/usr/share/tomcat10/bin/catalina.sh"
SQL_CLIENT = REPO / "tests/services/engines/java/SqlClient.java"






def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False






def shutdown_hsqldb(port):
    subprocess.run([JAVA, "-cp", JAR, "org.hsqldb.util.ShutdownServer", "-port", str(port)], capture_output=True)


def start_hsqldb(data, port):
    return subprocess.Popen([JAVA, "-cp", JAR, "org.hsqldb.Server", "-port", str(port), "-address", "127.0.0.1",
                             "-database.0", f"file:{data}/db"], cwd=data, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def write_instance(instance, port_text, shutdown_text):
    (instance / "conf").mkdir(parents=True, exist_ok=True)
    (instance / "conf/server.xml").write_text(f"""<?xml version="1.0" encoding="UTF-8"?>
<Server port="{shutdown_text}" shutdown="SHUTDOWN"><Service name="Catalina">
<Connector port="{port_text}" address="127.0.0.1" protocol="HTTP/1.1"/>
<Engine name="Catalina" defaultHost="localhost"><Host name="localhost" appBase="webapps" unpackWARs="false" autoDeploy="false"/></Engine>
</Service></Server>
""")
    (instance / "conf/web.xml").write_text("""<?xml version="1.0" encoding="UTF-8"?>
<web-app xmlns="https://jakarta.ee/xml/ns/jakartaee" version="6.0">
<servlet><servlet-name>jsp</servlet-name><servlet-class>org.apache.jasper.servlet.JspServlet</servlet-class></servlet>
<servlet-mapping><servlet-name>jsp</servlet-name><url-pattern>*.jsp</url-pattern></servlet-mapping>
</web-app>
""")
    (instance / "conf/context.xml").write_text('<Context><JarScanner scanClassPath="false" scanManifest="false"/></Context>\n')
    (instance / "lib").mkdir(exist_ok=True)
    for name, target in (("hsqldb.jar", JAR), ("jdt.jar", "/usr/share/java/eclipse-jdt-core.jar")):
        if not (instance / "lib" / name).exists():
            (instance / "lib" / name).symlink_to(target)
    (instance / "webapps/ROOT").mkdir(parents=True, exist_ok=True)
    (instance / "webapps/ROOT/items.jsp").write_text("""<%@ page import="java.sql.*" contentType="text/plain" %><%
Class.forName("org.hsqldb.jdbcDriver");
try (Connection c = DriverManager.getConnection("jdbc:hsqldb:hsql://127.0.0.1:" + System.getenv("QUORVEL_HSQLDB_PORT") + "/", "sa", "")) {
  ResultSet rows = c.createStatement().executeQuery("SELECT name FROM item");
  while (rows.next()) out.println("row:" + rows.getString(1));
}
%>""")


def hsqldb_alone(data):
    port = free_port()
    started = time.monotonic()
    server = start_hsqldb(data, port)
    wait_until(lambda: accepts(port), limit=180.0, interval=0.005)
    elapsed = time.monotonic() - started
    shutdown_hsqldb(port)
    server.wait(timeout=60)
    return elapsed


def tomcat_alone(work, data):
    db_port = free_port()
    server = start_hsqldb(data, db_port)
    wait_until(lambda: accepts(db_port), limit=180.0, interval=0.005)
    instance = work / "alone-instance"
    shutil.rmtree(instance, ignore_errors=True)
    port, shutdown = free_port(), free_port()
    write_instance(instance, port, shutdown)
    for name in ("logs", "work", "temp"):
        (instance / name).mkdir()
    env = dict(os.environ, JAVA_HOME="/usr/lib/jvm/default-java", CATALINA_HOME="/usr/share/tomcat10",
               CATALINA_BASE=str(instance), QUORVEL_HSQLDB_PORT=str(db_port))
    started = time.monotonic()
    tomcat = subprocess.Popen([CATALINA, "run"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_until(lambda: page_answers(f"http://127.0.0.1:{port}/items.jsp", "row:kept", timeout=30), limit=180.0, interval=0.005)
        elapsed = time.monotonic() - started
    finally:
        subprocess.run([CATALINA, "stop"], env=env, capture_output=True)
        tomcat.wait(timeout=60)
        shutdown_hsqldb(db_port)
        server.wait(timeout=60)
    return elapsed


def through_quorvel(project, with_tomcat):
    hsqldb_port = free_port()
    tomcat = f"""[Tomcat]
Start=1
CatalinaBase=##QUORVEL_PATH##/tomcat
Port={free_port()}
FindFreePort=1
""" if with_tomcat else ""
    (project / "http.ini").write_text(f"""[Main]
ProjectID=BENCH-JAVA-START
PIDFile=##QUORVEL_PATH##/quorvel.pid
[WebServer]
Start=0
LogLevel=1
LogPath=##QUORVEL_PATH##/quorvel.log
[HSQLDB]
Start=1
RunLocally=1
DataDir=##QUORVEL_PATH##/data
Port={hsqldb_port}
ShutDownOnExit=1
{tomcat}""")
    pid_file = project / "quorvel.pid"
    pid_file.unlink(missing_ok=True)
    env = dict(os.environ, HOME=str(project), XDG_RUNTIME_DIR=str(project / "run"), TMPDIR=str(project / "tmp"))
    started = time.monotonic()
    program = subprocess.Popen([str(project / "quorvel")], cwd=project, env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if with_tomcat:
            def page():
                text = pid_file.read_text() if pid_file.exists() else ""
                port = next((line.split("=")[1] for line in text.splitlines() if line.startswith("QUORVEL_TOMCAT_PORT=")), None)
                return port and page_answers(f"http://127.0.0.1:{port}/items.jsp", "row:kept", timeout=30)
            wait_until(page, limit=180.0, interval=0.005)
        else:
            wait_until(lambda: pid_file.exists() and accepts(hsqldb_port), limit=180.0, interval=0.005)
        return time.monotonic() - started
    finally:
        program.terminate()
        program.wait(timeout=120)


def main():
    run_as_test_user_when_root(__file__)
    quorvel = find_quorvel()
    work = pathlib.Path(tempfile.mkdtemp(prefix="quorvel-bench-java-"))
    try:
        project = work / "project"
        (project / "www").mkdir(parents=True)
        (project / "run").mkdir(mode=0o700)
        (project / "tmp").mkdir(mode=0o700)
        shutil.copy(quorvel, project / "quorvel")
        shutil.copy(REPO / "examples/demo/messages.ini", project / "messages.ini")
        data = project / "data"
        data.mkdir()
        port = free_port()
        server = start_hsqldb(data, port)
        wait_until(lambda: accepts(port), limit=180.0, interval=0.005)
        subprocess.run([JAVA, "-cp", JAR, str(SQL_CLIENT), f"jdbc:hsqldb:hsql://127.0.0.1:{port}/",
                        "CREATE CACHED TABLE item (name VARCHAR(20))", "INSERT INTO item VALUES ('kept')"], check=True)
        shutdown_hsqldb(port)
        server.wait(timeout=60)
        write_instance(project / "tomcat", "##QUORVEL_TOMCAT_PORT##", "##QUORVEL_TOMCAT_SHUTDOWNPORT##")

        rows = {"hsqldb alone": [], "hsqldb quorvel": [], "tomcat alone": [], "tomcat quorvel": []}
        for round_ in range(ROUNDS):
            rows["hsqldb alone"].append(hsqldb_alone(data))
            rows["hsqldb quorvel"].append(through_quorvel(project, False))
            rows["tomcat alone"].append(tomcat_alone(work, data))
            rows["tomcat quorvel"].append(through_quorvel(project, True))
            print(f"round {round_ + 1}: " + ", ".join(f"{k} {v[-1] * 1000:.0f} ms" for k, v in rows.items()),
                  file=sys.stderr)

        table = "\n".join([
            f"Java engines' start-up, {ROUNDS} rounds, medians (min, max)",
            "",
            "| measured | time |",
            "|---|---|",
            f"| HSQLDB alone, start until its port accepts | {ms(rows['hsqldb alone'])} |",
            f"| Quorvel with [HSQLDB], start until the service counts as started (port accepts) | {ms(rows['hsqldb quorvel'])} |",
            f"| Tomcat alone (HSQLDB already running), catalina.sh run until the JSP page answers with the row | {ms(rows['tomcat alone'])} |",
            f"| Quorvel with [HSQLDB] and [Tomcat], start until the JSP page answers with the row | {ms(rows['tomcat quorvel'])} |",
        ])
        print(table)
        if os.environ.get("REPORT"):
            pathlib.Path(os.environ["REPORT"]).write_text(table + "\n")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
